#include "kvs_store/shard_tables.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <unordered_set>

#include "ov/codec/engine.hpp"
#include "ov/codec/json.hpp"
#include "ov/core/registry/semantic.hpp"
#include "ov/core/registry_records.hpp"
#include "ov/codec/msgpack.hpp"
#include "ov/util/crypto.hpp"

namespace ov::kvs_store {

using codec::Json;
using method::Method;

namespace {

constexpr std::string_view kNames[] = {"Agent", "Team", "Global", "Commons"};

std::string_view bytes_view(const codec::Bytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

Result<Json> decode_json(std::string_view bytes) {
  codec::Reader r(bytes);
  return codec::read_json(r);
}

std::string encode_json(const Json& j) {
  codec::Writer w;
  codec::write_json(w, j);
  if (!w.ok()) return {};
  auto b = w.take();
  return std::string(b.begin(), b.end());
}

// Every scan here is bounded to one graph's prefix; `fn` gets the key's
// remainder after the graph component.
Status scan_graph(const kvs::Txn& txn, const kvs::Table& t, std::string_view graph,
                  const std::function<bool(std::string_view rest, std::string_view value)>& fn) {
  std::string p = graph_prefix(graph);
  return txn.scan(t, kvs::Range::with_prefix(p), [&](std::string_view k, std::string_view v) {
    return fn(k.substr(p.size()), v);
  });
}

}  // namespace

std::string_view graph_type_name(GraphType t) { return kNames[static_cast<int>(t) & 3]; }
std::optional<GraphType> graph_type_from_name(std::string_view s) {
  for (int i = 0; i < 4; ++i)
    if (kNames[i] == s) return static_cast<GraphType>(i);
  return std::nullopt;
}
GraphType graph_type_from_code(std::uint8_t c) { return c < 4 ? static_cast<GraphType>(c) : GraphType::Global; }

std::vector<kvs::TableSpec> shard_table_specs() {
  std::vector<kvs::TableSpec> v;
  for (const char* n : kTableNames) v.push_back({n, true});
  return v;
}

std::string node_key(std::string_view g, std::string_view n) { return kvs::key::Builder().str(g).str(n).take(); }
std::string edge_key(std::string_view g, std::string_view s, std::string_view d, std::uint32_t n) {
  return kvs::key::Builder().str(g).str(s).str(d).u32(n).take();
}
std::string seq_key(std::string_view g, std::uint64_t seq) { return kvs::key::Builder().str(g).u64(seq).take(); }
std::string graph_key(std::string_view g) { return kvs::key::encode_str(g); }
std::string graph_prefix(std::string_view g) { return kvs::key::encode_str(g); }

namespace {
Status check_one(const std::string& k) {
  auto s = kvs::check_key(k);
  if (!s.ok())
    return Error(fmt::format("id too long for the durable store (key of {} bytes, limit {})", k.size(),
                             kvs::kMaxKeySize));
  return {};
}
}  // namespace

Status check_mutation_keys(std::string_view graph, const Method& m) {
  OV_TRY(check_one(seq_key(graph, 0)));
  if (auto* p = m.if_AddNode()) return check_one(node_key(graph, p->node_id));
  if (auto* p = m.if_RemoveNode()) return check_one(edge_key(graph, p->node_id, "", 0));
  if (auto* p = m.if_CompareAndSetNodeFields()) return check_one(node_key(graph, p->node_id));
  if (auto* p = m.if_AddEdge()) return check_one(edge_key(graph, p->source_id, p->target_id, 0));
  if (auto* p = m.if_RemoveEdge()) return check_one(edge_key(graph, p->source_id, p->target_id, 0));
  if (auto* p = m.if_BatchUpdate()) {
    auto j = decode_json(bytes_view(p->operations_msgpack));
    if (!j.ok() || j->type() != Json::Type::Array) return {};
    for (const Json& e : j->as_array()) {
      if (e.type() != Json::Type::Object) continue;
      const auto& o = e.as_object();
      auto text = [&](const char* k) -> std::string {
        auto it = o.find(k);
        return it != o.end() && it->second.type() == Json::Type::String ? it->second.as_string() : std::string();
      };
      OV_TRY(check_one(node_key(graph, text("id"))));
      OV_TRY(check_one(edge_key(graph, text("source"), text("target"), 0)));
    }
  }
  return {};
}

std::string encode_graph_meta(std::string_view name, GraphType type) {
  Json::Object o;
  o["graph_type"] = Json::string(std::string(graph_type_name(type)));
  o["name"] = Json::string(std::string(name));
  return encode_json(Json::object(std::move(o)));
}

std::pair<std::string, GraphType> decode_graph_meta(std::string_view bytes) {
  auto j = decode_json(bytes);
  if (!j.ok() || j->type() != Json::Type::Object) return {"", GraphType::Global};
  const auto& o = j->as_object();
  std::string name;
  GraphType t = GraphType::Global;
  if (auto it = o.find("name"); it != o.end() && it->second.type() == Json::Type::String) name = it->second.as_string();
  if (auto it = o.find("graph_type"); it != o.end() && it->second.type() == Json::Type::String)
    t = graph_type_from_name(it->second.as_string()).value_or(GraphType::Global);
  return {name, t};
}

std::string seal_value(KeyOpt key, std::string_view plain) {
  return key ? persist::seal_at_rest_value(*key, plain) : std::string(plain);
}
Result<std::string> open_stored_value(KeyOpt key, std::string_view stored) {
  if (!key) return std::string(stored);
  return persist::decrypt_at_rest_value(*key, stored);
}

namespace {
template <class TxnT>
Result<Tables> tables_by(TxnT& txn, bool create) {
  Tables t;
  kvs::Table* slots[10] = {&t.nodes, &t.edges, &t.ledger, &t.semantic, &t.meta,
                           &t.raft_log, &t.raft_meta, &t.xprep, &t.xdec, &t.audit};
  for (int i = 0; i < 10; ++i) {
    if constexpr (std::is_same_v<TxnT, kvs::WriteTxn>) {
      OV_ASSIGN_OR_RETURN(*slots[i], txn.open_table(kTableNames[i], create));
    } else {
      OV_ASSIGN_OR_RETURN(*slots[i], txn.table(kTableNames[i]));
    }
  }
  return t;
}
}  // namespace

Result<Tables> open_tables(kvs::WriteTxn& txn) { return tables_by(txn, true); }
Result<Tables> find_tables(const kvs::Txn& txn) { return tables_by(txn, false); }

// ---------------------------------------------------------------- apply

Result<std::uint32_t> scan_next_edge_number(const kvs::Txn& txn, const Tables& t, std::string_view graph,
                                            std::string_view src, std::string_view dst) {
  std::string p = kvs::key::Builder().str(graph).str(src).str(dst).take();
  std::optional<std::uint32_t> best;
  OV_TRY(txn.scan(t.edges, kvs::Range::with_prefix(p), [&](std::string_view k, std::string_view) {
    kvs::key::Reader r(k.substr(p.size()));
    auto n = r.u32();
    if (n.ok() && (!best || *n > *best)) best = *n;
    return true;
  }));
  if (!best) return std::uint32_t{0};
  if (*best == UINT32_MAX) return Error("edge numbers of this node pair are exhausted");
  return *best + 1;
}

Result<std::uint32_t> next_edge_number(ApplyCtx& c, std::string_view graph, std::string_view src,
                                       std::string_view dst) {
  if (!c.edges_cache) return scan_next_edge_number(c.txn, c.t, graph, src, dst);
  auto k = std::make_tuple(std::string(graph), std::string(src), std::string(dst));
  if (auto it = c.edges_cache->find(k); it != c.edges_cache->end()) return it->second++;
  OV_ASSIGN_OR_RETURN(std::uint32_t n, scan_next_edge_number(c.txn, c.t, graph, src, dst));
  (*c.edges_cache)[k] = n + 1;
  return n;
}

namespace {

void drop_cache_where(ApplyCtx& c, std::string_view graph, std::optional<std::string_view> src,
                      std::optional<std::string_view> dst) {
  if (!c.edges_cache) return;
  for (auto it = c.edges_cache->begin(); it != c.edges_cache->end();) {
    const auto& [g, s, d] = it->first;
    if (g == graph && (!src || s == *src) && (!dst || d == *dst))
      it = c.edges_cache->erase(it);
    else
      ++it;
  }
}

struct EdgeRow {
  std::string src, dst;
  std::uint32_t n;
};

Result<std::vector<EdgeRow>> graph_edges(const kvs::Txn& txn, const Tables& t, std::string_view graph) {
  std::vector<EdgeRow> out;
  OV_TRY(scan_graph(txn, t.edges, graph, [&](std::string_view rest, std::string_view) {
    kvs::key::Reader r(rest);
    auto s = r.str();
    auto d = r.str();
    auto n = r.u32();
    if (s.ok() && d.ok() && n.ok()) out.push_back({std::move(*s), std::move(*d), *n});
    return true;
  }));
  return out;
}

// Removes a node and every edge that starts or ends at it, as the in-memory
// graph does.
Status remove_node_rows(ApplyCtx& c, std::string_view graph, std::string_view node) {
  (void)c.txn.del(c.t.nodes, node_key(graph, node));
  OV_ASSIGN_OR_RETURN(auto edges, graph_edges(c.txn, c.t, graph));
  for (const auto& e : edges) {
    if (e.src == node || e.dst == node) {
      (void)c.txn.del(c.t.edges, edge_key(graph, e.src, e.dst, e.n));
      drop_cache_where(c, graph, e.src, e.dst);
    }
  }
  return {};
}

Status remove_edge_rows(ApplyCtx& c, std::string_view graph, std::string_view src, std::string_view dst) {
  std::string p = kvs::key::Builder().str(graph).str(src).str(dst).take();
  std::vector<std::string> keys;
  OV_TRY(c.txn.scan(c.t.edges, kvs::Range::with_prefix(p), [&](std::string_view k, std::string_view) {
    keys.emplace_back(k);
    return true;
  }));
  for (const auto& k : keys) (void)c.txn.del(c.t.edges, k);
  drop_cache_where(c, graph, src, dst);
  return {};
}

Status put_edge(ApplyCtx& c, std::string_view graph, std::string_view src, std::string_view dst,
                std::string_view props) {
  OV_ASSIGN_OR_RETURN(std::uint32_t n, next_edge_number(c, graph, src, dst));
  return c.txn.put(c.t.edges, edge_key(graph, src, dst, n), seal_value(c.key, props));
}

Result<std::optional<Json::Object>> stored_node_map(ApplyCtx& c, std::string_view graph, std::string_view node) {
  OV_ASSIGN_OR_RETURN(auto raw, c.txn.get(c.t.nodes, node_key(graph, node)));
  if (!raw) return std::optional<Json::Object>();
  OV_ASSIGN_OR_RETURN(std::string plain, open_stored_value(c.key, *raw));
  auto j = decode_json(plain);
  if (!j.ok() || j->type() != Json::Type::Object) return std::optional<Json::Object>();  // no map: no merge
  return std::optional<Json::Object>(std::move(j->as_object()));
}

// The compare-and-set is recorded after the in-memory attempt; the stored row
// mirrors memory, so the same conditions decide here: every condition must
// equal its stored value (an absent field counts as null), and the node must
// exist as a property map.
Status apply_cas(ApplyCtx& c, std::string_view graph, const method::CompareAndSetNodeFieldsParams& p) {
  OV_ASSIGN_OR_RETURN(auto current, stored_node_map(c, graph, p.node_id));
  if (!current) return {};
  auto conds = decode_json(bytes_view(p.conditions_msgpack));
  if (conds.ok() && conds->type() == Json::Type::Object) {
    static const Json kNull;
    for (const auto& [k, v] : conds->as_object()) {
      auto it = current->find(k);
      if (!((it == current->end() ? kNull : it->second) == v)) return {};
    }
  } else if (!p.conditions_msgpack.empty()) {
    return {};  // conditions that cannot be read never held in memory either
  }
  auto ups = decode_json(bytes_view(p.updates_msgpack));
  if (!ups.ok() || ups->type() != Json::Type::Object) return {};
  for (const auto& [k, v] : ups->as_object()) (*current)[k] = v;
  return c.txn.put(c.t.nodes, node_key(graph, p.node_id),
                   seal_value(c.key, encode_json(Json::object(std::move(*current)))));
}

// The same operation maps as the in-memory batch update: "op" with
// "add_node"/"remove_node" ("id"), "add_edge"/"remove_edge" ("source",
// "target"), "properties" re-encoded (an empty map when absent).
Status apply_batch(ApplyCtx& c, std::string_view graph, const method::BatchUpdateParams& p) {
  auto doc = decode_json(bytes_view(p.operations_msgpack));
  if (!doc.ok() || doc->type() != Json::Type::Array) return {};
  for (const Json& e : doc->as_array()) {
    if (e.type() != Json::Type::Object) continue;
    const auto& o = e.as_object();
    auto text = [&](const char* k) -> std::optional<std::string> {
      auto it = o.find(k);
      if (it == o.end() || it->second.type() != Json::Type::String || it->second.as_string().empty())
        return std::nullopt;
      return it->second.as_string();
    };
    auto props = [&]() {
      auto it = o.find("properties");
      return it == o.end() ? encode_json(Json::object()) : encode_json(it->second);
    };
    auto op = o.find("op");
    if (op == o.end() || op->second.type() != Json::Type::String) continue;
    const std::string& name = op->second.as_string();
    if (name == "add_node") {
      if (auto id = text("id")) OV_TRY(c.txn.put(c.t.nodes, node_key(graph, *id), seal_value(c.key, props())));
    } else if (name == "remove_node") {
      if (auto id = text("id")) OV_TRY(remove_node_rows(c, graph, *id));
    } else if (name == "add_edge") {
      auto s = text("source"), d = text("target");
      if (!s || !d) continue;
      // In memory an edge whose endpoint is missing is refused.
      OV_ASSIGN_OR_RETURN(bool hs, c.txn.contains(c.t.nodes, node_key(graph, *s)));
      OV_ASSIGN_OR_RETURN(bool hd, c.txn.contains(c.t.nodes, node_key(graph, *d)));
      if (hs && hd) OV_TRY(put_edge(c, graph, *s, *d, props()));
    } else if (name == "remove_edge") {
      auto s = text("source"), d = text("target");
      if (s && d) OV_TRY(remove_edge_rows(c, graph, *s, *d));
    }
  }
  return {};
}

}  // namespace

Status purge_graph_rows(ApplyCtx& c, std::string_view graph) {
  for (const kvs::Table* t : {&c.t.nodes, &c.t.edges, &c.t.ledger}) {
    std::vector<std::string> keys;
    std::string p = graph_prefix(graph);
    OV_TRY(c.txn.scan(*t, kvs::Range::with_prefix(p), [&](std::string_view k, std::string_view) {
      keys.emplace_back(k);
      return true;
    }));
    for (const auto& k : keys) (void)c.txn.del(*t, k);
  }
  drop_cache_where(c, graph, std::nullopt, std::nullopt);
  return {};
}

Status apply_mutation_to_tables(ApplyCtx& c, std::string_view graph, const Method& m) {
  if (auto* p = m.if_AddNode())
    return c.txn.put(c.t.nodes, node_key(graph, p->node_id), seal_value(c.key, bytes_view(p->properties_msgpack)));
  if (auto* p = m.if_RemoveNode()) return remove_node_rows(c, graph, p->node_id);
  if (auto* p = m.if_CompareAndSetNodeFields()) return apply_cas(c, graph, *p);
  if (auto* p = m.if_AddEdge()) return put_edge(c, graph, p->source_id, p->target_id, bytes_view(p->properties_msgpack));
  if (auto* p = m.if_RemoveEdge()) return remove_edge_rows(c, graph, p->source_id, p->target_id);
  if (m.index() == Method::kClearGraph) {
    OV_TRY(purge_graph_rows(c, graph));
    OV_TRY(c.txn.del(c.t.semantic, graph_key(graph)));  // the in-memory clear empties the embeddings too
    return {};
  }
  if (auto* p = m.if_BatchUpdate()) return apply_batch(c, graph, *p);
  return {};
}

// ---------------------------------------------------------------- audit

namespace {
std::string upper_snake(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char ch = name[i];
    if (i > 0 && ch >= 'A' && ch <= 'Z') out.push_back('_');
    out.push_back(static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 32 : ch));
  }
  return out;
}

const std::unordered_set<std::string_view>& kind_alone() {
  static const std::unordered_set<std::string_view> s = {
      "SweepExpired", "CreateSummaryNode", "Consolidate", "DecayMemories", "EvictBelow", "Maintain",
      "AddSceneObject", "StartTrajectory", "ClearGraph", "BatchUpdate", "AddTriples", "RemoveTriples",
      "DropNamedGraph", "MineAssociate", "MineCluster", "MineAnomaly", "MineClassifyPredict", "MineReduce",
      "GraphLearnFit", "GraphLearnPredict", "MineSequence", "MineForecast", "MineText", "MineSubgraph",
      "MineEntityResolve", "MineCausalImpact", "MineProcess", "MineRootCause", "MineRiskPropagation",
      "MineOntologyGap", "MineRetrievalQuality", "MineCommunity"};
  return s;
}
}  // namespace

std::optional<std::string> audit_descriptor(const Method& m) {
  std::string_view name = method::method_name(m.index());
  std::string kind = name == "CompareAndSetNodeFields" ? std::string("CAS_NODE") : upper_snake(name);
  auto j1 = [&](const std::string& a) { return kind + "|" + a; };
  auto j2 = [&](const std::string& a, const std::string& b) { return kind + "|" + a + "|" + b; };
#define OV_A1(V, F) \
  if (auto* p = m.if_##V()) return j1(p->F);
#define OV_A2(V, F, G) \
  if (auto* p = m.if_##V()) return j2(p->F, p->G);
  OV_A1(AddNode, node_id) OV_A1(RemoveNode, node_id) OV_A1(CompareAndSetNodeFields, node_id)
  OV_A1(Reinforce, node_id) OV_A1(DecayNode, node_id) OV_A1(SetPose, node_id) OV_A1(Reparent, node_id)
  OV_A1(AddEmbedding, node_id) OV_A1(ClaimNext, label) OV_A1(DeclareExchange, exchange)
  OV_A1(DeleteExchange, exchange) OV_A2(BindQueue, exchange, queue) OV_A2(UnbindQueue, exchange, queue)
  OV_A2(Publish, exchange, routing_key) OV_A2(PublishEx, exchange, routing_key)
  OV_A2(PublishConfirmed, exchange, routing_key) OV_A2(PublishIdempotent, exchange, routing_key)
  OV_A1(DeclareQueue, queue) OV_A1(BrokerConsume, queue) OV_A2(BrokerAck, queue, node_id)
  OV_A2(BrokerReject, queue, node_id) OV_A1(StreamDeclare, stream) OV_A1(StreamPublish, stream)
  OV_A1(StreamTrim, stream) OV_A2(StreamCommitOffset, stream, group) OV_A1(AppendStep, traj_id)
  OV_A2(AddEdge, source_id, target_id) OV_A2(RemoveEdge, source_id, target_id)
  OV_A2(InvalidateEdge, source_id, target_id) OV_A2(SupersedeEdge, source_id, target_id)
#undef OV_A1
#undef OV_A2
  if (auto* p = m.if_BrokerAckTag()) return j1(std::to_string(p->delivery_tag));
  if (auto* p = m.if_BrokerNackTag()) return j1(std::to_string(p->delivery_tag));
  if (kind_alone().count(name)) return kind;
  return std::nullopt;
}

Hash audit_entry_hash(const Hash& prev, std::string_view graph, std::uint64_t seq, std::string_view desc) {
  util::Sha256 h;
  h.update(std::string_view(reinterpret_cast<const char*>(prev.data()), prev.size()));
  h.update(graph);
  char le[8];
  for (int i = 0; i < 8; ++i) le[i] = static_cast<char>((seq >> (8 * i)) & 0xFF);
  h.update(std::string_view(le, 8));
  h.update(desc);
  return h.finish();
}

Status append_audit_entry(kvs::WriteTxn& txn, const Tables& t, AuditHeads& heads, std::string_view graph,
                          const Method& m) {
  auto desc = audit_descriptor(m);
  if (!desc) return {};
  std::uint64_t seq = 0;
  Hash prev{};
  if (auto it = heads.find(std::string(graph)); it != heads.end()) {
    seq = it->second.first + 1;
    prev = it->second.second;
  } else {
    std::optional<std::pair<std::uint64_t, std::string>> last;
    std::string p = graph_prefix(graph);
    OV_TRY(txn.scan(t.audit, kvs::Range::with_prefix(p).reversed(), [&](std::string_view k, std::string_view v) {
      kvs::key::Reader r(k.substr(p.size()));
      auto s = r.u64();
      if (!s.ok()) return true;
      last.emplace(*s, std::string(v));
      return false;
    }));
    if (last) {
      if (last->second.size() < 64) return Error("corrupt audit tail entry");
      seq = last->first + 1;
      std::memcpy(prev.data(), last->second.data() + 32, 32);
    }
  }
  Hash h = audit_entry_hash(prev, graph, seq, *desc);
  std::string value;
  value.reserve(64 + desc->size());
  value.append(reinterpret_cast<const char*>(prev.data()), 32);
  value.append(reinterpret_cast<const char*>(h.data()), 32);
  value.append(*desc);
  OV_TRY(txn.put(t.audit, seq_key(graph, seq), value));
  heads[std::string(graph)] = {seq, h};
  return {};
}

Result<AuditVerifyReport> verify_audit_chain(const kvs::Txn& txn, std::string_view graph) {
  OV_ASSIGN_OR_RETURN(kvs::Table audit, txn.table("audit_chain"));
  std::vector<std::pair<std::uint64_t, std::string>> chain;
  OV_TRY(scan_graph(txn, audit, graph, [&](std::string_view rest, std::string_view v) {
    kvs::key::Reader r(rest);
    auto s = r.u64();
    if (s.ok()) chain.emplace_back(*s, std::string(v));
    return true;
  }));
  AuditVerifyReport rep;
  rep.graph = std::string(graph);
  std::uint64_t expected = 0;
  Hash prev{};
  for (const auto& [seq, v] : chain) {
    auto fail = [&](std::uint64_t at, std::string detail) {
      rep.ok = false;
      rep.entries = expected;
      rep.first_broken_seq = at;
      rep.detail = std::move(detail);
      return rep;
    };
    if (seq != expected) return fail(seq, fmt::format("sequence gap: expected seq {}, found {}", expected, seq));
    if (v.size() < 64) return fail(expected, "corrupt entry (too short to hold chain hashes)");
    Hash h = audit_entry_hash(prev, graph, seq, std::string_view(v).substr(64));
    if (std::memcmp(v.data(), prev.data(), 32) != 0 || std::memcmp(v.data() + 32, h.data(), 32) != 0)
      return fail(seq, fmt::format("hash-chain break at seq {} (entry mutated or chain altered)", seq));
    std::memcpy(prev.data(), v.data() + 32, 32);
    ++expected;
  }
  rep.ok = true;
  rep.entries = expected;
  rep.detail = "chain verified";
  return rep;
}

std::string encode_audit_verify_report(const AuditVerifyReport& r) {
  auto b = codec::to_msgpack(r);
  return std::string(b.begin(), b.end());
}

// ---------------------------------------------------------------- whole graphs

Status check_dump_keys(const GraphDump& d) {
  OV_TRY(check_one(seq_key(d.graph, 0)));
  for (const auto& n : d.content.nodes) OV_TRY(check_one(node_key(d.graph, n.first)));
  for (const auto& [s, t, p] : d.content.edges) OV_TRY(check_one(edge_key(d.graph, s, t, 0)));
  return {};
}

Status write_graph_dump(ApplyCtx& c, const GraphDump& d) {
  const std::string& g = d.graph;
  if (d.complete) {
    OV_TRY(purge_graph_rows(c, g));
    for (const auto& [id, props] : d.content.nodes) OV_TRY(c.txn.put(c.t.nodes, node_key(g, id), seal_value(c.key, props)));
    for (const auto& [s, t, props] : d.content.edges) OV_TRY(put_edge(c, g, s, t, props));
    for (std::size_t i = 0; i < d.content.ledger.size(); ++i)
      OV_TRY(c.txn.put(c.t.ledger, seq_key(g, i), seal_value(c.key, d.content.ledger[i])));
    OV_TRY(c.txn.put(c.t.semantic, graph_key(g), seal_value(c.key, d.content.semantic)));
  } else {
    // Only what memory holds: its nodes, the edges of every node pair it
    // has edges for, and its embeddings; stored rows it does not hold (and
    // the ledger, which a lazily opened graph does not carry) stay.
    for (const auto& [id, props] : d.content.nodes) OV_TRY(c.txn.put(c.t.nodes, node_key(g, id), seal_value(c.key, props)));
    std::set<std::pair<std::string, std::string>> pairs;
    for (const auto& [s, t, props] : d.content.edges) pairs.emplace(s, t);
    for (const auto& [s, t] : pairs) OV_TRY(remove_edge_rows(c, g, s, t));
    for (const auto& [s, t, props] : d.content.edges) OV_TRY(put_edge(c, g, s, t, props));
    if (!d.content.semantic.empty())
      OV_TRY(c.txn.put(c.t.semantic, graph_key(g), seal_value(c.key, d.content.semantic)));
  }
  return c.txn.put(c.t.meta, graph_key(g), encode_graph_meta(d.name, d.type));
}

Result<std::optional<std::string>> read_node(const kvs::Txn& txn, KeyOpt key, std::string_view graph,
                                             std::string_view node) {
  OV_ASSIGN_OR_RETURN(kvs::Table nodes, txn.table("nodes"));
  std::string k = node_key(graph, node);
  if (k.size() > kvs::kMaxKeySize) return std::optional<std::string>();
  OV_ASSIGN_OR_RETURN(auto v, txn.get(nodes, k));
  if (!v) return std::optional<std::string>();
  OV_ASSIGN_OR_RETURN(std::string plain, open_stored_value(key, *v));
  return std::optional<std::string>(std::move(plain));
}

Result<std::vector<CatalogEntry>> read_catalog(const kvs::Txn& txn) {
  OV_ASSIGN_OR_RETURN(kvs::Table meta, txn.table("graph_meta"));
  std::vector<CatalogEntry> out;
  OV_TRY(txn.scan(meta, kvs::Range::all(), [&](std::string_view k, std::string_view v) {
    kvs::key::Reader r(k);
    auto g = r.str();
    if (!g.ok()) return true;
    auto [name, type] = decode_graph_meta(v);
    out.push_back({std::move(*g), name.empty() ? *g : std::move(name), type});
    return true;
  }));
  return out;
}

Result<std::optional<GraphContent>> read_graph_content(const kvs::Txn& txn, KeyOpt key, std::string_view graph) {
  OV_ASSIGN_OR_RETURN(Tables t, find_tables(txn));
  GraphContent c;
  bool any = false;
  std::optional<Error> err;
  auto keep = [&](Result<std::string> r, auto&& sink) {
    if (!r.ok()) {
      err = r.error();
      return false;
    }
    sink(std::move(*r));
    return true;
  };
  OV_TRY(scan_graph(txn, t.nodes, graph, [&](std::string_view rest, std::string_view v) {
    any = true;
    kvs::key::Reader r(rest);
    auto id = r.str();
    if (!id.ok()) return true;
    return keep(open_stored_value(key, v), [&](std::string p) { c.nodes.emplace_back(std::move(*id), std::move(p)); });
  }));
  if (err) return *err;
  OV_TRY(scan_graph(txn, t.edges, graph, [&](std::string_view rest, std::string_view v) {
    any = true;
    kvs::key::Reader r(rest);
    auto s = r.str();
    auto d = r.str();
    if (!s.ok() || !d.ok()) return true;
    return keep(open_stored_value(key, v),
                [&](std::string p) { c.edges.emplace_back(std::move(*s), std::move(*d), std::move(p)); });
  }));
  if (err) return *err;
  OV_TRY(scan_graph(txn, t.ledger, graph, [&](std::string_view, std::string_view v) {
    any = true;
    return keep(open_stored_value(key, v), [&](std::string p) { c.ledger.push_back(std::move(p)); });
  }));
  if (err) return *err;
  OV_ASSIGN_OR_RETURN(auto sem, txn.get(t.semantic, graph_key(graph)));
  if (sem) {
    any = true;
    OV_ASSIGN_OR_RETURN(c.semantic, open_stored_value(key, *sem));
  }
  OV_ASSIGN_OR_RETURN(bool has_meta, txn.contains(t.meta, graph_key(graph)));
  if (!any && !has_meta) return std::optional<GraphContent>();
  return std::optional<GraphContent>(std::move(c));
}

// ---------------------------------------------------------------- copies

Result<GraphExport> export_graph(const kvs::Txn& txn, std::string_view graph) {
  OV_ASSIGN_OR_RETURN(Tables t, find_tables(txn));
  GraphExport e;
  OV_ASSIGN_OR_RETURN(e.meta, txn.get(t.meta, graph_key(graph)));
  OV_TRY(scan_graph(txn, t.nodes, graph, [&](std::string_view rest, std::string_view v) {
    kvs::key::Reader r(rest);
    if (auto id = r.str(); id.ok()) e.nodes.emplace_back(std::move(*id), std::string(v));
    return true;
  }));
  OV_TRY(scan_graph(txn, t.edges, graph, [&](std::string_view rest, std::string_view v) {
    kvs::key::Reader r(rest);
    auto s = r.str();
    auto d = r.str();
    auto n = r.u32();
    if (s.ok() && d.ok() && n.ok()) e.edges.emplace_back(std::move(*s), std::move(*d), *n, std::string(v));
    return true;
  }));
  auto seqs = [&](const kvs::Table& tab, std::vector<std::pair<std::uint64_t, std::string>>& out) {
    return scan_graph(txn, tab, graph, [&](std::string_view rest, std::string_view v) {
      kvs::key::Reader r(rest);
      if (auto q = r.u64(); q.ok()) out.emplace_back(*q, std::string(v));
      return true;
    });
  };
  OV_TRY(seqs(t.ledger, e.ledger));
  OV_ASSIGN_OR_RETURN(e.semantic, txn.get(t.semantic, graph_key(graph)));
  OV_TRY(seqs(t.audit, e.audit));
  return e;
}

Status import_graph(kvs::WriteTxn& txn, const Tables& t, std::string_view g, const GraphExport& d) {
  if (d.meta) OV_TRY(txn.put(t.meta, graph_key(g), *d.meta));
  for (const auto& [id, v] : d.nodes) OV_TRY(txn.put(t.nodes, node_key(g, id), v));
  for (const auto& [s, e, n, v] : d.edges) OV_TRY(txn.put(t.edges, edge_key(g, s, e, n), v));
  for (const auto& [q, v] : d.ledger) OV_TRY(txn.put(t.ledger, seq_key(g, q), v));
  if (d.semantic) OV_TRY(txn.put(t.semantic, graph_key(g), *d.semantic));
  for (const auto& [q, v] : d.audit) OV_TRY(txn.put(t.audit, seq_key(g, q), v));
  return {};
}

Status apply_graph_delta(kvs::WriteTxn& txn, const Tables& t, std::string_view g, const GraphDelta& d) {
  if (d.meta) OV_TRY(txn.put(t.meta, graph_key(g), *d.meta));
  for (const auto& [id, v] : d.nodes) OV_TRY(txn.put(t.nodes, node_key(g, id), v));
  for (const auto& id : d.removed_nodes) OV_TRY(txn.del(t.nodes, node_key(g, id)));
  for (const auto& [s, e, n, v] : d.edges) OV_TRY(txn.put(t.edges, edge_key(g, s, e, n), v));
  for (const auto& [s, e, n] : d.removed_edges) OV_TRY(txn.del(t.edges, edge_key(g, s, e, n)));
  for (const auto& [q, v] : d.ledger) OV_TRY(txn.put(t.ledger, seq_key(g, q), v));
  if (d.semantic_state == GraphDelta::Semantic::Set) OV_TRY(txn.put(t.semantic, graph_key(g), d.semantic));
  if (d.semantic_state == GraphDelta::Semantic::Removed) OV_TRY(txn.del(t.semantic, graph_key(g)));
  for (const auto& [q, v] : d.audit) OV_TRY(txn.put(t.audit, seq_key(g, q), v));
  return {};
}

// ---------------------------------------------------------------- cross-modal

std::optional<VectorRecord> decode_vector_record(std::string_view bytes) {
  auto rec = codec::from_msgpack<core::registry::VectorIndexRecord>(codec::as_bytes(bytes));
  if (!rec || !rec->dim || !rec->ids || !rec->data) return std::nullopt;
  if (rec->data->size() != rec->ids->size() * *rec->dim) return std::nullopt;
  return VectorRecord{*rec->dim, std::move(*rec->ids), std::move(*rec->data)};
}

std::string encode_vector_record(const VectorRecord& v) {
  auto b = core::registry::encode_vector_index_record(v.dim, v.ids, v.data);
  return std::string(b.begin(), b.end());
}

void add_embedding(VectorRecord& r, std::string_view node, const std::vector<float>& v) {
  if (r.dim != v.size()) {
    r.dim = v.size();
    r.ids.clear();
    r.data.clear();
  }
  auto it = std::find(r.ids.begin(), r.ids.end(), node);
  if (it != r.ids.end()) {
    std::copy(v.begin(), v.end(), r.data.begin() + (it - r.ids.begin()) * r.dim);
    return;
  }
  r.ids.emplace_back(node);
  r.data.insert(r.data.end(), v.begin(), v.end());
}

Status apply_blob_refs(ApplyCtx& c, std::string_view graph,
                       const std::vector<std::pair<std::string, std::string>>& refs) {
  for (const auto& [node, digest] : refs) {
    OV_ASSIGN_OR_RETURN(auto raw, c.txn.get(c.t.nodes, node_key(graph, node)));
    Json::Object map;
    if (raw) {
      OV_ASSIGN_OR_RETURN(std::string plain, open_stored_value(c.key, *raw));
      auto j = decode_json(plain);
      if (j.ok() && j->type() == Json::Type::Object) map = std::move(j->as_object());
    }
    map["__blob__"] = Json::string(digest);
    OV_TRY(c.txn.put(c.t.nodes, node_key(graph, node), seal_value(c.key, encode_json(Json::object(std::move(map))))));
  }
  return {};
}

Status apply_embeddings(ApplyCtx& c, std::string_view graph,
                        const std::vector<std::pair<std::string, std::vector<float>>>& embeddings) {
  if (embeddings.empty()) return {};
  OV_ASSIGN_OR_RETURN(auto raw, c.txn.get(c.t.semantic, graph_key(graph)));
  VectorRecord rec;
  if (raw) {
    OV_ASSIGN_OR_RETURN(std::string plain, open_stored_value(c.key, *raw));
    if (auto d = decode_vector_record(plain)) rec = std::move(*d);
  }
  for (const auto& [node, v] : embeddings) add_embedding(rec, node, v);
  return c.txn.put(c.t.semantic, graph_key(graph), seal_value(c.key, encode_vector_record(rec)));
}

// ---------------------------------------------------------------- pages

Result<std::optional<GraphDumpPage>> read_graph_page(const kvs::Txn& txn, KeyOpt key, std::string_view graph,
                                                     const std::string& after_node, const std::string& after_edge,
                                                     std::uint64_t limit) {
  OV_ASSIGN_OR_RETURN(Tables t, find_tables(txn));
  OV_ASSIGN_OR_RETURN(bool has_meta, txn.contains(t.meta, graph_key(graph)));
  if (!has_meta) return std::optional<GraphDumpPage>();
  const std::uint64_t L = limit == 0 ? 1 : limit;
  GraphDumpPage page;
  page.nodes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(L, 1024)));
  page.last_node = after_node;
  page.last_edge = after_edge;
  std::optional<Error> err;
  // Walks one graph's rows after the key `after` (from the first when
  // empty): takes up to `room`, remembers the last key taken in `last`, and
  // reports whether no further row of the graph follows.
  auto run = [&](const kvs::Table& tab, const std::string& after, std::uint64_t room, std::string& last,
                 const std::function<bool(std::string_view rest, std::string_view v)>& take) -> Result<bool> {
    const std::string prefix = graph_prefix(graph);
    kvs::Range range = kvs::Range::with_prefix(prefix);
    if (!after.empty()) range.lower = prefix + after;
    std::uint64_t taken = 0;
    bool more = false;
    OV_TRY(txn.scan(tab, range, [&](std::string_view k, std::string_view v) {
      std::string_view rest = k.substr(prefix.size());
      if (!after.empty() && rest == after) return true;  // the row the last page ended on
      if (taken == room) {
        more = true;
        return false;
      }
      ++taken;
      last.assign(rest);
      return take(rest, v);
    }));
    if (err) return *err;
    return !more;
  };
  auto open = [&](std::string_view v, std::string& out) {
    auto r = open_stored_value(key, v);
    if (!r.ok()) {
      err = r.error();
      return false;
    }
    out = std::move(*r);
    return true;
  };
  auto take_node = [&](std::string_view rest, std::string_view v) {
    kvs::key::Reader r(rest);
    auto id = r.str();
    if (!id.ok()) return true;
    std::string val;
    if (!open(v, val)) return false;
    page.nodes.emplace_back(std::move(*id), std::move(val));
    return true;
  };
  auto take_edge = [&](std::string_view rest, std::string_view v) {
    kvs::key::Reader r(rest);
    auto s = r.str();
    auto d = r.str();
    if (!s.ok() || !d.ok()) return true;
    std::string val;
    if (!open(v, val)) return false;
    page.edges.emplace_back(std::move(*s), std::move(*d), std::move(val));
    return true;
  };
  OV_ASSIGN_OR_RETURN(page.nodes_done, run(t.nodes, after_node, L, page.last_node, take_node));
  const std::uint64_t room = L - page.nodes.size();
  bool edges_done = false;
  if (page.nodes_done && room >= 1) {
    OV_ASSIGN_OR_RETURN(edges_done, run(t.edges, after_edge, room, page.last_edge, take_edge));
  }
  page.done = page.nodes_done && edges_done;
  if (after_node.empty()) {
    OV_ASSIGN_OR_RETURN(auto sem, txn.get(t.semantic, graph_key(graph)));
    if (sem) {
      OV_ASSIGN_OR_RETURN(page.semantic, open_stored_value(key, *sem));
    }
  }
  return std::optional<GraphDumpPage>(std::move(page));
}

}  // namespace ov::kvs_store
