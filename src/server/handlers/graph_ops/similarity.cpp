#include "server/handlers/graph_ops/similarity.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "ov/codec/json.hpp"
#include "ov/codec/msgpack.hpp"
#include "ov/core/graph.hpp"
#include "ov/core/graph_view.hpp"
#include "ov/core/ontology.hpp"
#include "ov/core/registry/access.hpp"
#include "ov/core/registry/semantic.hpp"
#include "ov/core/subgraph_match.hpp"

namespace ov::server::graph_ops {

namespace {

using ov::codec::Writer;
using ov::method::Method;
using transport::Bytes;
using transport::Json;
using transport::Response;

constexpr const char* kRetired = " is deprecated. Use datascience primitives.";
// Discovery scores at most this many nodes by keywords, whatever the graph's size.
constexpr std::size_t kDiscoverScanNodes = 4096;
constexpr double kHalfLifeDays = 30.0;

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

Response packed(std::uint64_t id, Writer& w) {
  if (!w.ok()) return Response::ok(id, Bytes{});
  return Response::ok(id, w.take());
}

// The stored properties as a JSON object: the MessagePack map they are
// written as, else JSON object text; none otherwise.
std::optional<Json::Object> properties_object(const Bytes& b) {
  ov::codec::Reader r(ov::codec::ByteView(b.data(), b.size()), 1024);
  if (auto j = ov::codec::render_json(r); j.ok() && j.value().type() == Json::Type::Object)
    return j.value().as_object();
  auto text = ov::codec::parse_json_text(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  if (text.ok() && text.value().type() == Json::Type::Object) return text.value().as_object();
  return std::nullopt;
}

// Seconds are read only from non-negative integers.
std::optional<std::uint64_t> seconds_field(const Json::Object& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->second.type() != Json::Type::UInt) return std::nullopt;
  return it->second.as_uint();
}

double confidence_field(const Json::Object& o) {
  auto it = o.find("confidence");
  if (it == o.end()) return 1.0;
  switch (it->second.type()) {
    case Json::Type::Float: return it->second.as_float();
    case Json::Type::UInt: return double(it->second.as_uint());
    case Json::Type::Int: return double(it->second.as_int());
    default: return 1.0;
  }
}

// Whether the agent may read a node with these stored properties; always
// while the policy holds no identity.
class NodeFilter {
 public:
  NodeFilter(const StateHandle& state, const std::optional<std::string>& agent)
      : state_(state), agent_(agent.value_or("")), active_(state && dispatch::policy_has_identities(state)) {}
  bool active() const { return active_; }
  bool visible(const std::optional<Bytes>& props) const {
    if (!active_) return true;
    ov::codec::ByteView b = props ? ov::codec::ByteView(props->data(), props->size()) : ov::codec::ByteView{};
    return state_->read([&](const ServerState& s) {
      return s.rbac.can_read_node(agent_, ov::core::registry::parse_node_access_meta(b));
    });
  }
  void filter(ov::core::GraphView& v) const {
    if (active_) state_->read([&](const ServerState& s) { s.rbac.filter_view_by_node_acl(agent_, v); });
  }

 private:
  const StateHandle& state_;
  std::string agent_;
  bool active_;
};

Response vf2(const ov::method::Vf2SubgraphMatchParams& p, const StateHandle& state,
             const dispatch::ResolvedGraph& graph, std::uint64_t id, const std::optional<std::string>& agent) {
  auto reg = dispatch::registry_of(state);
  auto pattern = reg ? reg->find(p.pattern_graph_name) : std::nullopt;
  if (!pattern) return Response::fail(id, "Pattern graph '" + p.pattern_graph_name + "' not found");
  if (auto st = dispatch::require_graph_access(state, agent, *pattern, false); !st.ok())
    return Response::fail(id, st.message());
  NodeFilter rows(state, agent);
  auto pattern_view = ov::core::build_graph_view(*pattern->graph);
  rows.filter(pattern_view);
  auto target_view = ov::core::build_graph_view(*graph.graph);
  rows.filter(target_view);
  auto found = ov::core::vf2_subgraph_match(target_view, pattern_view);
  if (!found.ok()) return Response::fail(id, found.message());
  Writer w;
  w.write_array_header(found.value().size());
  for (const auto& mapping : found.value()) {
    w.write_map_header(mapping.size());
    for (const auto& [from, to] : mapping) {
      w.write_str(from);
      w.write_str(to);
    }
  }
  return packed(id, w);
}

std::uint64_t now_seconds() {
  return std::uint64_t(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

Response semantic(const ov::method::SemanticSearchParams& p, const StateHandle& state,
                  const dispatch::ResolvedGraph& graph, std::uint64_t id, const std::optional<std::string>& agent) {
  ov::core::DoxalGraph& g = *graph.graph;
  ov::Result<ov::core::registry::SearchHits> hits = [&] {
    auto store = g.embeddings();
    return ov::core::registry::semantic_search(store.value, p.query_embedding, saturating_mul(p.n_results, 2));
  }();
  if (!hits.ok()) return Response::fail(id, hits.message());
  NodeFilter rows(state, agent);
  std::vector<ScoredHit> scored;
  scored.reserve(hits.value().size());
  for (auto& [node, score] : hits.value()) {
    auto props = g.get_node_properties(node);
    if (!rows.visible(props)) continue;
    scored.push_back({std::move(node), score, std::move(props)});
  }
  auto ranked = rerank_by_confidence_and_age(std::move(scored), now_seconds(), p.n_results);
  Writer w;
  w.write_array_header(ranked.size());
  for (const auto& [node, score] : ranked) {
    w.write_array_header(2);
    w.write_str(node);
    w.write_f32(score);
  }
  return packed(id, w);
}

struct Descriptor {
  std::string name, description, type;
};

Descriptor node_descriptor(const std::string& node, const std::optional<Bytes>& props) {
  Descriptor d{node, {}, {}};
  if (!props) return d;
  ov::codec::Reader r(ov::codec::ByteView(props->data(), props->size()), 1024);
  auto j = ov::codec::render_json(r);
  if (!j.ok() || j.value().type() != Json::Type::Object) return d;
  const auto& o = j.value().as_object();
  auto text = [&](const char* key) -> const std::string* {
    auto it = o.find(key);
    return it != o.end() && it->second.type() == Json::Type::String ? &it->second.as_string() : nullptr;
  };
  if (const auto* s = text("name"); s && !s->empty()) d.name = *s;
  if (const auto* s = text("type"); s && !s->empty()) d.type = *s;
  else if (const auto* t = text("node_type")) d.type = *t;
  if (const auto* s = text("description")) d.description = *s;
  return d;
}

float keyword_match_fraction(const std::vector<std::string>& terms, const Descriptor& d) {
  if (terms.empty()) return 0.0f;
  const std::string text = ov::core::unicode_lower(d.name) + " " + ov::core::unicode_lower(d.description) + " " +
                           ov::core::unicode_lower(d.type);
  std::size_t hits = 0;
  for (const auto& t : terms)
    if (text.find(t) != std::string::npos) ++hits;
  return float(hits) / float(terms.size());
}

Response discover(const ov::method::DiscoverParams& p, const StateHandle& state, const dispatch::ResolvedGraph& graph,
                  std::uint64_t id, const std::optional<std::string>& agent) {
  const ov::core::DoxalGraph& g = *graph.graph;
  std::vector<std::string> terms;
  for (const auto& k : p.keywords) {
    auto t = ov::core::unicode_lower(k);
    if (!t.empty() && std::find(terms.begin(), terms.end(), t) == terms.end()) terms.push_back(std::move(t));
  }
  const bool has_terms = !terms.empty();
  const bool has_embedding = !p.query_embedding.empty();
  NodeFilter rows(state, agent);
  struct Candidate {
    float semantic = 0, keyword = 0;
  };
  std::unordered_map<std::string, Candidate> table;
  if (has_embedding) {
    ov::Result<ov::core::registry::SearchHits> hits = [&] {
      auto store = g.embeddings();
      return ov::core::registry::semantic_search(store.value, p.query_embedding,
                                                 saturating_mul(4, std::max<std::uint64_t>(p.k, 1)));
    }();
    // A query of the wrong width finds nothing; discovery has no failure.
    if (hits.ok()) {
      for (const auto& [node, sim] : hits.value()) {
        auto props = g.get_node_properties(node);
        if (!rows.visible(props)) continue;
        table[node] = {sim, has_terms ? keyword_match_fraction(terms, node_descriptor(node, props)) : 0.0f};
      }
    }
  }
  if (has_terms) {
    auto ids = g.node_ids();
    if (ids.size() > kDiscoverScanNodes) ids.resize(kDiscoverScanNodes);
    for (const auto& node : ids) {
      if (table.count(node)) continue;
      auto props = g.get_node_properties(node);
      const float f = keyword_match_fraction(terms, node_descriptor(node, props));
      if (f > 0 && rows.visible(props)) table[node] = {0.0f, f};
    }
  }
  std::vector<std::pair<std::string, float>> ranked;
  ranked.reserve(table.size());
  for (const auto& [node, c] : table) {
    const float s = std::clamp(c.semantic, 0.0f, 1.0f);
    float score = has_embedding && has_terms ? 0.4f * c.keyword + 0.6f * s : has_embedding ? s : c.keyword;
    ranked.emplace_back(node, score);
  }
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    if (a.second > b.second) return true;
    if (a.second < b.second) return false;
    return a.first < b.first;  // equal, or scores that do not compare
  });
  if (ranked.size() > p.k) ranked.resize(p.k);
  Json::Array out;
  out.reserve(ranked.size());
  for (const auto& [node, score] : ranked) {
    const auto d = node_descriptor(node, g.get_node_properties(node));
    Json::Object o;
    o["id"] = Json::string(node);
    o["name"] = Json::string(d.name);
    o["type"] = Json::string(d.type);
    o["description"] = Json::string(d.description);
    o["score"] = Json::number(score);
    out.push_back(Json::object(std::move(o)));
  }
  return Response::ok(id, Json::array(std::move(out)));
}

Response ontology_terms(const ov::method::MatchOntologyTermsParams& p, const dispatch::ResolvedGraph& graph,
                        std::uint64_t id) {
  auto matches = ov::core::match_ontology_terms(*graph.graph, p.query);
  Writer w;
  w.write_array_header(matches.size());
  for (const auto& m : matches) {
    w.write_map_header(5);
    w.write_str("term");
    w.write_str(m.term);
    w.write_str("node_type");
    w.write_str(m.node_type);
    w.write_str("label");
    w.write_str(m.label);
    w.write_str("mcp_server");
    w.write_str(m.mcp_server);
    w.write_str("score");
    w.write_f64(m.score);
  }
  return packed(id, w);
}

Response l2_normalize(const ov::method::BatchL2NormalizeParams& p, std::uint64_t id) {
  Writer w;
  w.write_array_header(p.vectors.size());
  for (const auto& v : p.vectors) {
    double sum = 0;
    for (double x : v) sum += x * x;
    const double norm = std::sqrt(sum);
    w.write_array_header(v.size());
    for (double x : v) w.write_f64(sum == 0 ? x : x / norm);
  }
  return packed(id, w);
}

}  // namespace

std::vector<std::pair<std::string, float>> rerank_by_confidence_and_age(std::vector<ScoredHit> hits,
                                                                        std::uint64_t now, std::uint64_t k) {
  const double rate = std::log(2.0) / kHalfLifeDays;
  std::vector<std::pair<std::string, float>> out;
  out.reserve(hits.size());
  for (auto& h : hits) {
    float score = h.score;
    if (h.properties) {
      if (auto o = properties_object(*h.properties)) {
        if (auto until = seconds_field(*o, "valid_until"); until && *until < now) continue;
        double weight = confidence_field(*o);
        if (auto from = seconds_field(*o, "valid_from"); from && *from < now) {
          const double age_days = double(now - *from) / 86400.0;
          if (age_days > 0) weight *= std::exp(-rate * age_days);
        }
        score = score * float(weight);
      }
    }
    out.emplace_back(std::move(h.id), score);
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (out.size() > k) out.resize(k);
  return out;
}

bool is_similarity_request(std::uint32_t ix) {
  switch (ix) {
    case Method::kVf2SubgraphMatch:
    case Method::kSemanticSearch:
    case Method::kDiscover:
    case Method::kMatchOntologyTerms:
    case Method::kBatchL2Normalize:
    case Method::kSpectralCluster:
    case Method::kHypergraphEncodeInteraction:
    case Method::kBatchCosineSimilarity:
      return true;
    default:
      return false;
  }
}

std::optional<Response> handle_similarity(const Method& m, const StateHandle& state,
                                          const dispatch::ResolvedGraph& graph, std::uint64_t id,
                                          const std::optional<std::string>& agent) {
  if (!is_similarity_request(m.index())) return std::nullopt;
  try {
    switch (m.index()) {
      case Method::kVf2SubgraphMatch:
        return vf2(*m.if_Vf2SubgraphMatch(), state, graph, id, agent);
      case Method::kSemanticSearch:
        return semantic(*m.if_SemanticSearch(), state, graph, id, agent);
      case Method::kDiscover:
        return discover(*m.if_Discover(), state, graph, id, agent);
      case Method::kMatchOntologyTerms:
        return ontology_terms(*m.if_MatchOntologyTerms(), graph, id);
      case Method::kBatchL2Normalize:
        return l2_normalize(*m.if_BatchL2Normalize(), id);
      default:
        return Response::fail(id, std::string(ov::method::method_name(m.index())) + kRetired);
    }
  } catch (const std::exception& e) {
    return Response::fail(id, std::string("Blocking compute task failed: ") + e.what());
  }
}

}  // namespace ov::server::graph_ops
