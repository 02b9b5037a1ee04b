// The operations over documents and event traces: topics and process models.
#include <cmath>

#include "ov/compute/mining/process.hpp"
#include "ov/compute/mining/text.hpp"
#include "ov/compute/tokens.hpp"
#include "ov/core/graph.hpp"
#include "server/handlers/mining/ops.hpp"

namespace ov::server::mining {

namespace c = ov::compute;

// ---- topics

namespace {

struct Documents {
  std::vector<std::vector<std::string>> docs;
  std::vector<std::string> ids;  // the source node of each document; empty for given ones
};

// Given documents as they are; else the tokens of each labelled node's text
// property, skipping nodes without one or whose text has no token.
Documents gather_text_documents(const MiningScope& s, const m::MineTextParams& p) {
  Documents out;
  if (!p.docs.empty()) {
    out.docs = p.docs;
    return out;
  }
  if (!p.source) return out;
  for (const auto& [id, props] : labelled_nodes(s, p.source->node_label, p.source->limit)) {
    ov::codec::Reader r(ov::codec::ByteView(props.data(), props.size()));
    auto v = ov::codec::read_json(r);
    if (!v.ok() || v->type() != Json::Type::Object) continue;
    auto it = v->as_object().find(p.source->field);
    if (it == v->as_object().end() || it->second.type() != Json::Type::String) continue;
    auto tokens = c::tokenize_text(it->second.as_string());
    if (tokens.empty()) continue;
    out.docs.push_back(std::move(tokens));
    out.ids.push_back(id);
  }
  return out;
}

c::TextModelSpec text_spec(const m::MineTextParams& p) {
  switch (p.algorithm) {
    case m::TextMiningAlgorithm::Lda: return c::LdaSpec{p.k, p.alpha, p.beta, p.iterations, p.seed};
    case m::TextMiningAlgorithm::Nmf: return c::NmfSpec{p.k, p.iterations, p.seed};
    default: return c::TfidfSpec{};
  }
}

const char* text_algorithm_name(m::TextMiningAlgorithm a) {
  switch (a) {
    case m::TextMiningAlgorithm::Lda: return "lda";
    case m::TextMiningAlgorithm::Nmf: return "nmf";
    default: return "tfidf";
  }
}

Json terms_json(const std::vector<c::TermWeight>& terms) {
  Json::Array a;
  for (const auto& t : terms) {
    Json::Object o;
    o["term"] = Json::string(t.term);
    o["weight"] = Json::number(t.weight);
    a.push_back(Json::object(std::move(o)));
  }
  return Json::array(std::move(a));
}

// The largest entry, the later one among equals (a NaN moves the scan on).
std::size_t dominant_topic(const std::vector<double>& row) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < row.size(); ++i)
    if (!(row[best] > row[i])) best = i;
  return best;
}

std::string topic_node_id(std::string_view algo, const std::vector<c::TermWeight>& terms) {
  std::vector<std::string> words;
  for (const auto& t : terms) words.push_back(t.term);
  return mining_node_id("topic", DigestInput().text(algo).sep().list(words));
}

}  // namespace

Outcome handle_mine_text(const MiningScope& s, const m::MineTextParams& p) {
  auto in = gather_text_documents(s, p);
  Json::Object out;
  if (in.docs.empty()) {
    out["doc_terms"] = Json::array();
    out["doc_topics"] = Json::array();
    out["n_docs"] = Json::uint(0);
    out["topics"] = Json::array();
    out["written_back"] = Json::uint(0);
    return Json::object(std::move(out));
  }
  OV_TRY(check_cap("iterations", p.iterations, kMaxMiningIterations));
  OV_TRY(check_cap("k", p.k, kMaxMiningGroups));
  OV_ASSIGN_OR_RETURN(auto result, c::mine_text_topics(in.docs, text_spec(p), p.top_n));

  std::uint64_t written = 0;
  if (p.writeback && p.algorithm != m::TextMiningAlgorithm::Tfidf) {
    const std::string algo = p.algorithm == m::TextMiningAlgorithm::Nmf ? "nmf" : "lda";
    std::vector<std::size_t> dominant;
    for (const auto& row : result.doc_topics) dominant.push_back(dominant_topic(row));
    for (std::size_t t = 0; t < result.topics.size(); ++t) {
      const auto id = topic_node_id(algo, result.topics[t]);
      Json::Object props;
      props["algo"] = Json::string(algo);
      props["terms"] = terms_json(result.topics[t]);
      props["type"] = Json::string("Topic");
      if (!write_result_node(s.graph, id, Json::object(std::move(props)))) continue;
      // From the document's node to its dominant topic (a document node
      // that is gone refuses the edge).
      for (std::size_t i = 0; i < in.ids.size() && i < dominant.size(); ++i)
        if (dominant[i] == t) link_result(s.graph, in.ids[i], id, "HAS_TOPIC");
      ++written;
    }
    if (p.as_claim)
      for (std::size_t t = 0; t < result.topics.size(); ++t) {
        std::uint64_t k = 0;
        double sum = 0;
        for (std::size_t i = 0; i < dominant.size(); ++i)
          if (dominant[i] == t && result.doc_topics[i].size() > t) {
            ++k;
            sum += result.doc_topics[i][t];
          }
        if (k > 0)
          record_mining_claim(s, topic_node_id(algo, result.topics[t]), "topic", clamp01(sum / double(k)),
                              "text:" + algo);
      }
  }

  Json::Array doc_terms;
  for (std::size_t i = 0; i < result.doc_terms.size(); ++i) {
    Json::Object o;
    o["doc_id"] = Json::string(row_key(in.ids, i));
    o["terms"] = terms_json(result.doc_terms[i]);
    doc_terms.push_back(Json::object(std::move(o)));
  }
  Json::Array topics;
  for (std::size_t t = 0; t < result.topics.size(); ++t) {
    Json::Object o;
    o["terms"] = terms_json(result.topics[t]);
    o["topic_id"] = Json::uint(t);
    topics.push_back(Json::object(std::move(o)));
  }
  out["algorithm"] = Json::string(text_algorithm_name(p.algorithm));
  out["doc_terms"] = Json::array(std::move(doc_terms));
  out["doc_topics"] = f64_matrix(result.doc_topics);
  out["n_docs"] = Json::uint(in.docs.size());
  out["topics"] = Json::array(std::move(topics));
  out["written_back"] = Json::uint(written);
  return Json::object(std::move(out));
}

// ---- process models

namespace {

Json pairs_json(const c::ProcessModel& pm, const std::vector<c::ActivityPair>& pairs, const char* a, const char* b) {
  Json::Array out;
  for (const auto& [x, y] : pairs) {
    Json::Object o;
    o[a] = Json::string(pm.activities[x]);
    o[b] = Json::string(pm.activities[y]);
    out.push_back(Json::object(std::move(o)));
  }
  return Json::array(std::move(out));
}

Json names_json(const c::ProcessModel& pm, const std::vector<std::uint32_t>& ids) {
  Json::Array out;
  for (auto i : ids) out.push_back(Json::string(pm.activities[i]));
  return Json::array(std::move(out));
}

std::string process_model_node_id(const std::string& process_id, const c::ProcessModel& pm) {
  DigestInput d;
  d.text(process_id).sep().list(pm.activities).sep();
  for (const auto& e : pm.dfg) {
    std::string four;
    for (std::uint32_t v : {e.from, e.to})
      for (int i = 0; i < 4; ++i) four.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    d.text(four).u64(e.count);
  }
  return mining_node_id("process_model", d);
}

}  // namespace

Outcome handle_mine_process(const MiningScope& s, const m::MineProcessParams& p) {
  if (p.traces.empty()) return ov::Error("mining: process mining requires non-empty `traces`");
  OV_ASSIGN_OR_RETURN(auto pm, c::discover_process_model(p.traces));
  const Json causal = pairs_json(pm, pm.causal, "from", "to");
  const Json parallel = pairs_json(pm, pm.parallel, "a", "b");

  std::uint64_t written = 0;
  if (p.writeback) {
    const auto id = process_model_node_id(p.process_id, pm);
    Json::Object props;
    props["activities"] = text_array(pm.activities);
    props["causal"] = causal;
    props["end_activities"] = names_json(pm, pm.end_activities);
    props["parallel"] = parallel;
    props["process_id"] = Json::string(p.process_id);
    props["start_activities"] = names_json(pm, pm.start_activities);
    props["type"] = Json::string("ProcessModel");
    if (write_result_node(s.graph, id, Json::object(std::move(props)))) {
      for (const auto& a : pm.activities) link_result(s.graph, id, a, "PROCESS_MEMBER");
      written = 1;
    }
    if (p.as_claim) {
      const double n = static_cast<double>(pm.n_activities);
      const double conf =
          pm.n_activities >= 2 ? std::min(1.0, double(pm.causal.size() + pm.parallel.size()) / (n * (n - 1) / 2)) : 0.0;
      record_mining_claim(s, id, "process_mining", conf,
                          p.process_id.empty() ? std::string("process:traces") : "process:" + p.process_id);
    }
  }

  Json::Array dfg;
  for (const auto& e : pm.dfg) {
    Json::Object o;
    o["count"] = Json::uint(e.count);
    o["from"] = Json::string(pm.activities[e.from]);
    o["to"] = Json::string(pm.activities[e.to]);
    dfg.push_back(Json::object(std::move(o)));
  }
  Json::Object out;
  out["causal"] = causal;
  out["dfg"] = Json::array(std::move(dfg));
  out["end_activities"] = names_json(pm, pm.end_activities);
  out["n_activities"] = Json::uint(pm.n_activities);
  out["n_traces"] = Json::uint(p.traces.size());
  out["parallel"] = parallel;
  out["start_activities"] = names_json(pm, pm.start_activities);
  out["written_back"] = Json::uint(written);
  return Json::object(std::move(out));
}

}  // namespace ov::server::mining
