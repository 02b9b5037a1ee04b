#include "ov/sqltables/table_ops.hpp"

#include <type_traits>

namespace ov::sqltables {

namespace {

template <class... F>
struct Overload : F... { using F::operator()...; };
template <class... F>
Overload(F...) -> Overload<F...>;

// One op's step inside the transaction.
Result<TableOpOutcome> run_step(ov::kvs::WriteTxn& txn, const TableOp& op) {
  auto changed = [](Result<bool> r) -> Result<TableOpOutcome> {
    if (!r) return r.error();
    return TableOpOutcome{*r, {}};
  };
  auto nothing = [](Status s) -> Result<TableOpOutcome> {
    if (!s) return s.error();
    return TableOpOutcome{};
  };
  auto rows = [](Result<std::vector<Row>> r) -> Result<TableOpOutcome> {
    if (!r) return r.error();
    return TableOpOutcome{std::nullopt, std::move(*r)};
  };
  return std::visit(
      Overload{
          [&](const CreateTable& o) { return changed(create_table(txn, o.schema, o.if_not_exists)); },
          [&](const DropTable& o) { return changed(drop_table(txn, o.name, o.if_exists)); },
          [&](const AddColumn& o) { return nothing(add_column(txn, o.table, o.column)); },
          [&](const DropColumn& o) { return nothing(drop_column(txn, o.table, o.column, o.if_exists)); },
          [&](const RenameColumn& o) { return nothing(rename_column(txn, o.table, o.old_name, o.new_name)); },
          [&](const RenameTable& o) { return nothing(rename_table(txn, o.old_name, o.new_name)); },
          [&](const AlterColumnType& o) { return nothing(alter_column_type(txn, o.table, o.column, o.new_type)); },
          [&](const DropConstraint& o) {
            return nothing(drop_constraint(txn, o.table, o.constraint, o.if_exists));
          },
          [&](const Insert& o) { return rows(insert_rows(txn, o.table, o.columns, o.rows)); },
          [&](const Update& o) { return rows(update_rows(txn, o.table, o.assignments, o.filter)); },
          [&](const Delete& o) { return rows(delete_rows(txn, o.table, o.filter)); },
      },
      op);
}

bool counts_rows(const TableOp& op) {
  return std::holds_alternative<Insert>(op) || std::holds_alternative<Update>(op) ||
         std::holds_alternative<Delete>(op);
}

}  // namespace

Result<std::uint64_t> apply_table_ops(SqlTableStore& store, const std::vector<TableOp>& ops) {
  OV_ASSIGN_OR_RETURN(auto txn, begin_durable_write(store));
  std::uint64_t total = 0;
  for (const TableOp& op : ops) {
    OV_ASSIGN_OR_RETURN(TableOpOutcome out, run_step(txn, op));
    if (counts_rows(op)) total += out.rows.size();
  }
  OV_TRY(txn.commit(ov::kvs::Durability::Immediate));
  return total;
}

Result<TableOpOutcome> apply_table_op(SqlTableStore& store, const TableOp& op) {
  OV_ASSIGN_OR_RETURN(auto txn, begin_durable_write(store));
  OV_ASSIGN_OR_RETURN(TableOpOutcome out, run_step(txn, op));
  OV_TRY(txn.commit(ov::kvs::Durability::Immediate));
  return out;
}

Result<std::uint64_t> apply_counting_insert(SqlTableStore& store, const Insert& op) {
  OV_ASSIGN_OR_RETURN(auto out, apply_table_op(store, TableOp(op)));
  return std::uint64_t(out.rows.size());
}

}  // namespace ov::sqltables
