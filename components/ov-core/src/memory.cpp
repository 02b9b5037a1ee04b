// Ledger replay, node touch, confidence decay and importance decay.
#include <algorithm>
#include <cmath>

#include "ov/core/graph.hpp"
#include "ov/util/hex.hpp"

namespace ov::core {

namespace {

std::optional<std::uint64_t> uint_field(const Object& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end() || !it->second.is_uint()) return std::nullopt;
  return it->second.as_uint();
}

std::optional<double> number_field(const Object& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  return it->second.number_f64();
}

bool is_lower_hex(std::string_view s) {
  if (s.empty() || s.size() % 2) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The property field of a ledger line: the ledger writes buffers as
// lower-case hexadecimal, so such a field is decoded back to its bytes;
// any other text is taken as its own bytes.
PropBuf ledger_field_bytes(std::string_view f) {
  if (is_lower_hex(f)) {
    auto raw = ov::util::from_hex(f);
    if (raw) return make_buf(Bytes(raw->begin(), raw->end()));
  }
  return make_buf(Bytes(f.begin(), f.end()));
}

std::vector<std::string_view> split_bars(std::string_view line) {
  std::vector<std::string_view> out;
  for (;;) {
    auto p = line.find('|');
    out.push_back(line.substr(0, p));
    if (p == std::string_view::npos) break;
    line.remove_prefix(p + 1);
  }
  return out;
}

}  // namespace

RewriteResult rewrite_node_properties(NodePropertyMap& props, const std::string& id,
                                      const std::function<bool(Object&)>& change) {
  for (;;) {
    auto cur = props.get(id);
    if (!cur) return RewriteResult::NoEntry;
    if (!*cur) return RewriteResult::NotMap;
    auto m = decode_map(**cur);
    if (!m) return RewriteResult::NotMap;
    if (!change(*m)) return RewriteResult::Unchanged;
    auto enc = encode_value(Value(std::move(*m)));
    if (!enc) return RewriteResult::EncodeFailed;
    PropBuf next = make_buf(std::move(*enc));
    bool swapped = false;
    bool present = props.update(id, [&](PropBuf& p) {
      if (p == *cur) {
        p = std::move(next);
        swapped = true;
      }
    });
    if (!present) return RewriteResult::NoEntry;
    if (swapped) return RewriteResult::Written;
  }
}

// ----------------------------------------------------------- ledger replay

ov::Status DoxalGraph::apply_ledger(std::vector<std::string> lines) {
  bool changed = false;
  {
    auto w = lock_write();
    for (const auto& line : lines) {
      auto f = split_bars(line);
      const std::string_view verb = f[0];
      if (verb == "ADD_NODE" && f.size() >= 3) {
        changed |= add_node_locked(w.ctx, std::string(f[1]), ledger_field_bytes(f[2])).ok();
      } else if (verb == "ADD_EDGE" && f.size() >= 4) {
        changed |= add_edge_locked(w.ctx, std::string(f[1]), std::string(f[2]), ledger_field_bytes(f[3])).ok();
      } else if (verb == "REMOVE_NODE" && f.size() >= 2) {
        changed |= remove_node_locked(w.ctx, f[1]);
      } else if (verb == "REMOVE_EDGE" && f.size() >= 3) {
        changed |= remove_edge_locked(w.ctx, f[1], f[2]);
      }
    }
  }
  // A replay that changed the graph moves its version, so nothing cached
  // against the old version is served; dirty and listeners stay with the caller.
  if (changed) {
    change_counter_.fetch_add(1);
    invalidate_read_caches(*this);
  }
  return {};
}

// ------------------------------------------------------------------- touch

std::uint64_t DoxalGraph::touch_nodes(const std::vector<std::string>& ids, std::uint64_t now) {
  auto lk = lock_read();
  std::uint64_t count = 0;
  for (const auto& id : ids) {
    RewriteResult r = rewrite_node_properties(node_properties_, id, [&](Object& m) {
      m.insert_or_assign("last_access", Value::u64(now));
      m.insert_or_assign("confidence", Value::f64(1.0));
      return true;
    });
    if (r == RewriteResult::Written) ++count;
  }
  return count;
}

// -------------------------------------------------------- confidence decay

std::pair<bool, double> apply_confidence_decay(Object& m, std::uint64_t now, double default_half_life) {
  double c = number_field(m, "confidence").value_or(1.0);
  std::uint64_t t = now;
  for (const char* k : {"last_access", "updated_at", "created_at"}) {
    if (auto v = uint_field(m, k)) {
      t = *v;
      break;
    }
  }
  double h = default_half_life;
  if (auto own = number_field(m, "half_life"); own && *own > 0) h = *own;
  if (t < now && h > 0) {
    double factor = std::exp2(-double(now - t) / h);
    double c2 = c * factor;
    if (c2 < 0) c2 = 0;
    if (c2 > 1) c2 = 1;
    m.insert_or_assign("confidence", Value::f64(c2));
    m.insert_or_assign("last_access", Value::u64(now));
    return {true, c2};
  }
  return {false, c};
}

DecaySweepReport DoxalGraph::decay_sweep(std::uint64_t now, double half_life_secs, double floor, bool prune) {
  DecaySweepReport rep;
  std::vector<std::string> node_prune;
  std::vector<EdgeKey> edge_prune;
  {
    auto lk = lock_read();
    for (const auto& id : node_properties_.keys()) {
      bool decayed = false;
      double conf = 1.0;
      RewriteResult r = rewrite_node_properties(node_properties_, id, [&](Object& m) {
        auto [d, c] = apply_confidence_decay(m, now, half_life_secs);
        decayed = d;
        conf = c;
        return d;
      });
      if (r == RewriteResult::NoEntry || r == RewriteResult::NotMap) continue;
      if (decayed) ++rep.nodes_decayed;
      if (prune && floor > conf) node_prune.push_back(id);
    }
    for (const auto& key : edge_properties_.keys()) {
      double m = 1.0;
      edge_properties_.update(key, [&](EdgePropList& list) {
        for (auto& b : list) {
          if (!b) continue;
          auto o = decode_map(*b);
          if (!o) continue;
          auto [d, c] = apply_confidence_decay(*o, now, half_life_secs);
          if (d) {
            ++rep.edges_decayed;
            if (auto enc = encode_value(Value(std::move(*o)))) b = make_buf(std::move(*enc));
          }
          m = std::min(m, c);
        }
      });
      if (prune && floor > m) edge_prune.push_back(key);
    }
  }
  for (const auto& k : edge_prune) {
    remove_edge(k.source, k.target);
    ++rep.edges_pruned;
  }
  for (const auto& id : node_prune) {
    remove_node(id);
    ++rep.nodes_pruned;
  }
  if (rep.nodes_decayed || rep.edges_decayed || rep.nodes_pruned || rep.edges_pruned) mark_graph_changed(*this);
  return rep;
}

// -------------------------------------------------------- importance decay

bool apply_importance_decay(GraphWriteCtx& ctx, std::string_view id, std::uint64_t now_ms,
                            std::uint64_t half_life_ms) {
  auto m = node_properties_map(ctx.node_properties, id);
  if (!m) return false;
  auto imp = number_field(*m, "importance");
  if (!imp) return false;
  std::optional<std::uint64_t> t0 = uint_field(*m, "last_decay_ms");
  if (!t0) t0 = uint_field(*m, "last_access_ms");
  Object upd;
  if (t0 && half_life_ms != 0 && *t0 < now_ms)
    upd.emplace("importance", Value::f64(*imp * std::exp2(-double(now_ms - *t0) / double(half_life_ms))));
  upd.emplace("last_decay_ms", Value::u64(now_ms));
  return cas_node_fields_locked(ctx, id, Object{}, upd);
}

bool reinforce_node_locked(GraphWriteCtx& ctx, std::string_view id, std::uint64_t now_ms, double weight) {
  auto m = node_properties_map(ctx.node_properties, id);
  if (!m) return false;
  double imp = number_field(*m, "importance").value_or(1.0);
  std::uint64_t count = 1;
  if (auto c = uint_field(*m, "access_count")) count = *c + 1;
  Object upd;
  upd.emplace("importance", Value::f64(imp + weight));
  upd.emplace("access_count", Value::u64(count));
  upd.emplace("last_access_ms", Value::u64(now_ms));
  auto f = m->find("forgotten");
  if (f != m->end() && f->second.is_bool() && f->second.as_bool()) upd.emplace("forgotten", Value(false));
  return cas_node_fields_locked(ctx, id, Object{}, upd);
}

std::vector<std::string> evict_below_locked(GraphWriteCtx& ctx, const std::vector<std::string>& ids,
                                            double threshold, bool hard_delete) {
  std::vector<std::string> out;
  for (const auto& id : ids) {
    auto m = node_properties_map(ctx.node_properties, id);
    if (!m) continue;
    auto f = m->find("forgotten");
    if (f != m->end() && f->second.is_bool() && f->second.as_bool()) continue;
    double imp = number_field(*m, "importance").value_or(1.0);
    if (!(threshold > imp)) continue;
    if (forget_or_remove_node_locked(ctx, id, hard_delete)) out.push_back(id);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool DoxalGraph::decay_node(std::string_view id, std::uint64_t now_ms, std::uint64_t half_life_ms) {
  bool r;
  {
    auto w = lock_write();
    r = apply_importance_decay(w.ctx, id, now_ms, half_life_ms);
  }
  if (r) mark_graph_changed(*this);
  return r;
}

std::uint64_t DoxalGraph::decay_memories(std::uint64_t now_ms, std::uint64_t half_life_ms,
                                         const std::vector<std::string>& ids) {
  std::uint64_t n = 0;
  {
    auto w = lock_write();
    for (const auto& id : ids) n += apply_importance_decay(w.ctx, id, now_ms, half_life_ms) ? 1 : 0;
  }
  if (n) mark_graph_changed(*this);
  return n;
}

bool DoxalGraph::reinforce_node(std::string_view id, std::uint64_t now_ms, double weight) {
  bool r;
  {
    auto w = lock_write();
    r = reinforce_node_locked(w.ctx, id, now_ms, weight);
  }
  if (r) mark_graph_changed(*this);
  return r;
}

std::vector<std::string> DoxalGraph::evict_below(const std::vector<std::string>& ids, double threshold,
                                                 bool hard_delete) {
  std::vector<std::string> out;
  {
    auto w = lock_write();
    out = evict_below_locked(w.ctx, ids, threshold, hard_delete);
  }
  if (!out.empty()) mark_graph_changed(*this);
  return out;
}

std::pair<std::uint64_t, std::vector<std::string>> DoxalGraph::maintain_memories(
    const std::vector<std::string>& ids, std::uint64_t now_ms, std::uint64_t half_life_ms, double evict_threshold,
    bool hard_delete) {
  std::pair<std::uint64_t, std::vector<std::string>> out{0, {}};
  {
    auto w = lock_write();
    for (const auto& id : ids) out.first += apply_importance_decay(w.ctx, id, now_ms, half_life_ms) ? 1 : 0;
    out.second = evict_below_locked(w.ctx, ids, evict_threshold, hard_delete);
  }
  mark_graph_changed(*this);
  return out;
}

}  // namespace ov::core
