// The tables of one shard file of the durable graph store, the mutation
// apply, the per-graph audit chain and the direct reads of a shard.
//
// Keys use the order-preserving composite form of ov::kvs::key (the store
// layer has no custom comparators): each text component is escaped and
// terminated, integers are big-endian, so the byte order of keys is the
// component order and every graph's rows are one contiguous prefix range.
//
// Ids that would make a key longer than the store's limit are refused with a
// clear error (`check_mutation_keys`) before a record is applied; the writer
// refuses such a record alone instead of failing its whole group commit.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "ov/kvs/kvs.hpp"
#include "ov/kvs_store/kvs_store_records.hpp"
#include "ov/method/method.hpp"
#include "ov/util/result.hpp"
#include "persist/at_rest.hpp"

namespace ov::kvs_store {

using Hash = std::array<std::uint8_t, 32>;
using KeyOpt = const persist::AtRestKey*;  // null: sealing off

enum class GraphType : std::uint8_t { Agent = 0, Team = 1, Global = 2, Commons = 3 };
std::string_view graph_type_name(GraphType t);
std::optional<GraphType> graph_type_from_name(std::string_view s);
GraphType graph_type_from_code(std::uint8_t c);

// Table names, in creation order.
inline constexpr const char* kTableNames[10] = {"nodes",     "edges",          "ledger",        "semantic_store",
                                                "graph_meta", "raft_log",      "raft_meta",     "xshard_prepare",
                                                "xshard_decision", "audit_chain"};
std::vector<kvs::TableSpec> shard_table_specs();

// ---- keys
std::string node_key(std::string_view graph, std::string_view node);
std::string edge_key(std::string_view graph, std::string_view src, std::string_view dst, std::uint32_t n);
std::string seq_key(std::string_view graph, std::uint64_t seq);  // ledger and audit_chain
std::string graph_key(std::string_view graph);                    // semantic_store and graph_meta
std::string graph_prefix(std::string_view graph);

// OK when every key that applying `m` to `graph` writes fits the store.
Status check_mutation_keys(std::string_view graph, const method::Method& m);

// ---- values
std::string encode_graph_meta(std::string_view name, GraphType type);
std::pair<std::string, GraphType> decode_graph_meta(std::string_view bytes);
std::string seal_value(KeyOpt key, std::string_view plain);
Result<std::string> open_stored_value(KeyOpt key, std::string_view stored);

// Open handles of the ten tables (valid for the store's life).
struct Tables {
  kvs::Table nodes, edges, ledger, semantic, meta, raft_log, raft_meta, xprep, xdec, audit;
};
Result<Tables> open_tables(kvs::WriteTxn& txn);
Result<Tables> find_tables(const kvs::Txn& txn);

// Per-writer-thread cache: next edge number of (graph, source, target).
using EdgeNumberCache = std::map<std::tuple<std::string, std::string, std::string>, std::uint32_t>;
// Per-writer-thread cache of audit chain tails.
using AuditHeads = std::map<std::string, std::pair<std::uint64_t, Hash>>;

// The writer-side context of one write transaction.
struct ApplyCtx {
  kvs::WriteTxn& txn;
  const Tables& t;
  KeyOpt key;
  EdgeNumberCache* edges_cache;  // may be null
};

Status apply_mutation_to_tables(ApplyCtx& c, std::string_view graph, const method::Method& m);
Status purge_graph_rows(ApplyCtx& c, std::string_view graph);
Result<std::uint32_t> next_edge_number(ApplyCtx& c, std::string_view graph, std::string_view src, std::string_view dst);
Result<std::uint32_t> scan_next_edge_number(const kvs::Txn& txn, const Tables& t, std::string_view graph,
                                            std::string_view src, std::string_view dst);

// ---- audit chain
std::optional<std::string> audit_descriptor(const method::Method& m);
Hash audit_entry_hash(const Hash& prev, std::string_view graph, std::uint64_t seq, std::string_view desc);
// Appends the entry of `m` (when audited); `touched` collects graphs whose
// cached head changed so an abandoned transaction can drop them.
Status append_audit_entry(kvs::WriteTxn& txn, const Tables& t, AuditHeads& heads, std::string_view graph,
                          const method::Method& m);

Result<AuditVerifyReport> verify_audit_chain(const kvs::Txn& txn, std::string_view graph);
// The MessagePack map {graph, ok, entries, first_broken_seq, detail}.
std::string encode_audit_verify_report(const AuditVerifyReport& r);

// ---- whole graphs
struct GraphContent {
  std::vector<std::pair<std::string, std::string>> nodes;
  std::vector<std::tuple<std::string, std::string, std::string>> edges;
  std::vector<std::string> ledger;
  std::string semantic;
};
struct GraphDump {
  std::string graph;  // key
  std::string name;
  GraphContent content;
  GraphType type = GraphType::Global;
  // False when the in-memory graph is not wholly resident (still paging in,
  // failed to load, nodes evicted): its dump then only adds what it holds.
  bool complete = true;
};
// OK when every key the dump writes fits the store.
Status check_dump_keys(const GraphDump& d);
// Replaces the stored graph by the dump; an incomplete dump only adds and
// replaces what it holds (nodes, the edges of its node pairs, embeddings).
Status write_graph_dump(ApplyCtx& c, const GraphDump& d);

struct CatalogEntry {
  std::string graph;
  std::string name;
  GraphType type = GraphType::Global;
};

// ---- direct reads (any thread, read transaction)
Result<std::optional<std::string>> read_node(const kvs::Txn& txn, KeyOpt key, std::string_view graph,
                                             std::string_view node);
Result<std::vector<CatalogEntry>> read_catalog(const kvs::Txn& txn);
// None when the shard holds no row of the graph at all.
Result<std::optional<GraphContent>> read_graph_content(const kvs::Txn& txn, KeyOpt key, std::string_view graph);

// One bounded page of a stored graph: nodes after the node key `after_node`,
// then (once the nodes are done) edges after the edge key `after_edge`, at
// most `limit` entries (0 counts as 1); the semantic value on the first page
// (no `after_node`). Positions are keys, not counts, so rows written or
// removed between pages neither shift later rows out of the walk nor bring
// earlier ones back.
struct GraphDumpPage {
  std::vector<std::pair<std::string, std::string>> nodes;
  std::vector<std::tuple<std::string, std::string, std::string>> edges;
  std::string semantic;
  bool nodes_done = false;
  bool done = false;
  // Where the next page starts: the last node / edge key walked (within the
  // graph), or the position given when this page took none.
  std::string last_node, last_edge;
};
// None when the graph has no catalogue row.
Result<std::optional<GraphDumpPage>> read_graph_page(const kvs::Txn& txn, KeyOpt key, std::string_view graph,
                                                     const std::string& after_node, const std::string& after_edge,
                                                     std::uint64_t limit);

// ---- cross-modal parts
// The graph's embedding store as kept in `semantic_store`.
struct VectorRecord {
  std::uint64_t dim = 0;
  std::vector<std::string> ids;
  std::vector<float> data;  // ids.size() * dim values
};
// None when the bytes are not such a record.
std::optional<VectorRecord> decode_vector_record(std::string_view bytes);
std::string encode_vector_record(const VectorRecord& r);
// Stores or replaces one node's embedding; a new dimension starts over.
void add_embedding(VectorRecord& r, std::string_view node, const std::vector<float>& v);
// Sets "__blob__" of each node to its digest and adds the embeddings to the
// graph's store (undecodable stored values count as missing).
Status apply_blob_refs(ApplyCtx& c, std::string_view graph,
                       const std::vector<std::pair<std::string, std::string>>& refs);
Status apply_embeddings(ApplyCtx& c, std::string_view graph,
                        const std::vector<std::pair<std::string, std::vector<float>>>& embeddings);

// ---- raw copies between shards (values as stored, never opened or sealed)
struct GraphExport {
  std::vector<std::pair<std::string, std::string>> nodes;
  std::vector<std::tuple<std::string, std::string, std::uint32_t, std::string>> edges;
  std::vector<std::pair<std::uint64_t, std::string>> ledger;
  std::vector<std::pair<std::uint64_t, std::string>> audit;
  std::optional<std::string> meta;
  std::optional<std::string> semantic;
  bool operator==(const GraphExport&) const = default;
};
struct GraphDelta {
  std::vector<std::pair<std::string, std::string>> nodes;
  std::vector<std::string> removed_nodes;
  std::vector<std::tuple<std::string, std::string, std::uint32_t, std::string>> edges;
  std::vector<std::tuple<std::string, std::string, std::uint32_t>> removed_edges;
  std::vector<std::pair<std::uint64_t, std::string>> ledger;
  std::vector<std::pair<std::uint64_t, std::string>> audit;
  std::optional<std::string> meta;
  enum class Semantic { Unchanged, Removed, Set } semantic_state = Semantic::Unchanged;
  std::string semantic;
};
Result<GraphExport> export_graph(const kvs::Txn& txn, std::string_view graph);
// Merges the record into the graph's rows (never deletes).
Status import_graph(kvs::WriteTxn& txn, const Tables& t, std::string_view graph, const GraphExport& data);
Status apply_graph_delta(kvs::WriteTxn& txn, const Tables& t, std::string_view graph, const GraphDelta& d);

}  // namespace ov::kvs_store
