#include "server/dispatch/operation_info.hpp"
#include "ov/util/text.hpp"

#include "ov/codec/json.hpp"
#include "server/config/settings.hpp"
#include "server/config/settings_table.hpp"

namespace ov::server::dispatch {

std::optional<std::string> check_get_nodes_cap(std::uint64_t node_count, std::uint64_t cap) {
  if (cap == 0 || node_count <= cap) return std::nullopt;
  return "RESULT_TOO_LARGE: GetNodes would return " + std::to_string(node_count) + " nodes (> cap " +
         std::to_string(cap) +
         "); the full-graph dump is refused to protect the connection. Use a bounded query instead "
         "(get_nodes_by_label(label, limit) or paginate), or raise ORVANE_MAX_RESPONSE_NODES.";
}

std::uint64_t max_response_nodes() {
  static const std::uint64_t cap = [] {
    auto v = setting_text("ORVANE_MAX_RESPONSE_NODES");
    // Digits only: a leading '+' is not accepted here.
    if (!v || v->empty() || v->front() == '+') return std::uint64_t(50000);
    return ov::util::parse_unsigned_decimal(*v).value_or(50000);
  }();
  return cap;
}

OperationInfo method_operation_info(const ov::method::Method& m) {
  auto d = ov::method::operation_descriptor(m);
  return OperationInfo{d.writes ? ov::method::method_name(m.index()) : std::string_view("other"), d};
}

namespace {
ov::types::Value to_value(const ov::codec::Json& j) {
  using T = ov::codec::Json::Type;
  switch (j.type()) {
    case T::Null: return ov::types::Value();
    case T::Bool: return ov::types::Value::boolean(j.as_bool());
    case T::UInt: return ov::types::Value::u64(j.as_uint());
    case T::Int: return ov::types::Value::i64(j.as_int());
    case T::Float: return ov::types::Value::f64(j.as_float());
    case T::String: return ov::types::Value(j.as_string());
    case T::Array: {
      ov::types::Array a;
      for (const auto& e : j.as_array()) a.push_back(to_value(e));
      return ov::types::Value(std::move(a));
    }
    case T::Object: {
      ov::types::Object o;
      for (const auto& [k, v] : j.as_object()) o.emplace(k, to_value(v));
      return ov::types::Value(std::move(o));
    }
  }
  return ov::types::Value();
}
}  // namespace

std::optional<ov::core::Pose> pose_from_msgpack(ov::codec::ByteView bytes) {
  ov::codec::Reader r(bytes, 1024);
  auto j = ov::codec::read_json(r);
  if (!j.ok()) return std::nullopt;
  return ov::core::pose_from_json(to_value(j.value()));
}

}  // namespace ov::server::dispatch
