// The feature-row operations: clustering, anomaly detection, dimensionality
// reduction and classification.
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "ov/codec/engine.hpp"
#include "ov/compute/mining/anomaly.hpp"
#include "ov/compute/mining/classify.hpp"
#include "ov/compute/mining/cluster.hpp"
#include "ov/compute/mining/entity_resolution.hpp"
#include "ov/compute/mining/reduce.hpp"
#include "ov/core/graph.hpp"
#include "server/handlers/mining/ops.hpp"

namespace ov::server::mining {

namespace c = ov::compute;

// ---- clusters

namespace {

const char* cluster_algorithm_name(m::ClusterAlgorithm a) {
  switch (a) {
    case m::ClusterAlgorithm::Dbscan: return "dbscan";
    case m::ClusterAlgorithm::Hierarchical: return "hierarchical";
    case m::ClusterAlgorithm::Gmm: return "gmm";
    case m::ClusterAlgorithm::Kmedoids: return "kmedoids";
  }
  return "dbscan";
}

c::ClusterSpec cluster_spec(const m::MineClusterParams& p) {
  switch (p.algorithm) {
    case m::ClusterAlgorithm::Hierarchical: {
      c::Linkage l = p.linkage == m::Linkage::Single     ? c::Linkage::Single
                     : p.linkage == m::Linkage::Complete ? c::Linkage::Complete
                                                         : c::Linkage::Average;
      return c::HierarchicalSpec{p.k, l};
    }
    case m::ClusterAlgorithm::Gmm: return c::GmmSpec{p.k, p.max_iter, p.seed};
    case m::ClusterAlgorithm::Kmedoids: return c::KMedoidsSpec{p.k, p.max_iter};
    default: return c::DbscanSpec{p.eps, p.min_pts};
  }
}

std::vector<std::string> member_keys(const c::ClusterSummary& cl, const std::vector<std::string>& ids) {
  std::vector<std::string> keys;
  keys.reserve(cl.members.size());
  for (auto i : cl.members) keys.push_back(row_key(ids, i));
  return keys;
}

std::string cluster_node_id(std::string_view algorithm, std::vector<std::string> keys) {
  std::sort(keys.begin(), keys.end());
  return mining_node_id("cluster", DigestInput().text(algorithm).sep().list(keys));
}

}  // namespace

Outcome handle_mine_cluster(const MiningScope& s, const m::MineClusterParams& p) {
  auto in = gather_feature_rows(s, p.features, nullptr, p.plan, p.source);
  OV_TRY(check_feature_rows(in.rows));
  if (p.algorithm != m::ClusterAlgorithm::Dbscan) OV_TRY(check_cap("k", p.k, kMaxMiningGroups));
  OV_TRY(check_cap("max_iter", p.max_iter, kMaxMiningIterations));
  OV_ASSIGN_OR_RETURN(auto result, c::cluster_vectors(in.rows, cluster_spec(p)));
  const char* algo = cluster_algorithm_name(p.algorithm);

  std::uint64_t written = 0;
  if (p.writeback) {
    for (const auto& cl : result.clusters) {
      if (cl.cluster_id < 0) continue;
      auto keys = member_keys(cl, in.ids);
      const auto id = cluster_node_id(algo, keys);
      Json::Object props;
      props["algo"] = Json::string(algo);
      props["centroid"] = f64_array(cl.centroid);
      props["cluster_id"] = Json::integer(cl.cluster_id);
      props["members"] = text_array(keys);
      props["score"] = Json::number(cl.score);
      props["size"] = Json::uint(cl.members.size());
      props["type"] = Json::string("Cluster");
      if (!write_result_node(s.graph, id, Json::object(std::move(props)))) continue;
      for (const auto& k : keys) link_result(s.graph, id, k, "CLUSTER_MEMBER");
      ++written;
    }
    if (p.as_claim)
      for (const auto& cl : result.clusters) {
        if (cl.cluster_id < 0) continue;
        const double score = std::isnan(cl.score) ? 0.0 : std::max(cl.score, 0.0);
        record_mining_claim(s, cluster_node_id(algo, member_keys(cl, in.ids)), "cluster", 1.0 / (1.0 + score),
                            vector_input_key(p.source));
      }
  }

  Json::Array clusters;
  std::uint64_t n_clusters = 0;
  for (const auto& cl : result.clusters) {
    n_clusters += cl.cluster_id >= 0;
    Json::Array members;
    for (auto i : cl.members) members.push_back(row_id_json(in.ids, i));
    Json::Object o;
    o["centroid"] = f64_array(cl.centroid);
    o["cluster_id"] = Json::integer(cl.cluster_id);
    o["members"] = Json::array(std::move(members));
    o["score"] = Json::number(cl.score);
    clusters.push_back(Json::object(std::move(o)));
  }
  Json::Object out;
  out["clusters"] = Json::array(std::move(clusters));
  out["labels"] = i64_array(result.labels);
  out["n_clusters"] = Json::uint(n_clusters);
  out["n_rows"] = Json::uint(in.rows.size());
  if (result.responsibilities) out["responsibilities"] = f64_matrix(*result.responsibilities);
  out["written_back"] = Json::uint(written);
  return Json::object(std::move(out));
}

// ---- anomalies

namespace {

const char* anomaly_algorithm_name(m::AnomalyAlgorithm a) {
  switch (a) {
    case m::AnomalyAlgorithm::Zscore: return "zscore";
    case m::AnomalyAlgorithm::Isoforest: return "isoforest";
    case m::AnomalyAlgorithm::Lof: return "lof";
    case m::AnomalyAlgorithm::Ocsvm: return "ocsvm";
  }
  return "zscore";
}

c::AnomalyDetector anomaly_detector(const m::MineAnomalyParams& p) {
  switch (p.algorithm) {
    case m::AnomalyAlgorithm::Isoforest: return c::IsolationForestDetector{p.n_trees, p.sample_size, p.seed};
    case m::AnomalyAlgorithm::Lof: return c::LofDetector{p.k};
    case m::AnomalyAlgorithm::Ocsvm:
      return c::OneClassSvmDetector{p.nu, p.kernel == m::SvmKernel::Linear ? c::SvmKernel::Linear : c::SvmKernel::Rbf,
                                    p.gamma};
    default: return c::ZScoreDetector{};
  }
}

}  // namespace

Outcome handle_mine_anomaly(const MiningScope& s, const m::MineAnomalyParams& p) {
  auto in = gather_feature_rows(s, p.features, &p.values, p.plan, p.source);
  OV_TRY(check_feature_rows(in.rows));
  OV_TRY(check_cap("n_trees", p.n_trees, kMaxMiningTrees));
  OV_ASSIGN_OR_RETURN(auto result, c::detect_anomalies(in.rows, anomaly_detector(p), p.threshold));
  const char* algo = anomaly_algorithm_name(p.algorithm);
  auto node_id = [&](std::size_t i) {
    return mining_node_id("anomaly", DigestInput().text(algo).sep().text(row_key(in.ids, i)));
  };

  std::uint64_t written = 0;
  if (p.writeback) {
    for (std::size_t i = 0; i < result.flags.size(); ++i) {
      if (!result.flags[i]) continue;
      const auto id = node_id(i);
      Json::Object props;
      props["algo"] = Json::string(algo);
      props["is_anomaly"] = Json::boolean(true);
      props["score"] = Json::number(result.scores[i]);
      props["source"] = Json::string(row_key(in.ids, i));
      props["type"] = Json::string("Anomaly");
      if (!write_result_node(s.graph, id, Json::object(std::move(props)))) continue;
      link_result(s.graph, id, row_key(in.ids, i), "ANOMALY_OF");
      ++written;
    }
    if (p.as_claim)
      for (std::size_t i = 0; i < result.flags.size(); ++i) {
        if (!result.flags[i]) continue;
        const double sc = result.scores[i];
        const double conf = (std::isnan(sc) || sc < 0) ? 0.0 : sc / (sc + 1.0);
        record_mining_claim(s, node_id(i), "anomaly", conf, vector_input_key(p.source));
      }
  }

  Json::Array rows;
  std::uint64_t flagged = 0;
  for (std::size_t i = 0; i < result.scores.size(); ++i) {
    const bool flag = i < result.flags.size() && result.flags[i];
    flagged += flag;
    Json::Object o;
    o["anomaly_score"] = Json::number(result.scores[i]);
    o["id"] = row_id_json(in.ids, i);
    o["is_anomaly"] = Json::boolean(flag);
    rows.push_back(Json::object(std::move(o)));
  }
  Json::Object out;
  out["n_anomalies"] = Json::uint(flagged);
  out["n_rows"] = Json::uint(in.rows.size());
  out["rows"] = Json::array(std::move(rows));
  out["threshold"] = Json::number(result.threshold);
  out["written_back"] = Json::uint(written);
  return Json::object(std::move(out));
}

// ---- dimensionality reduction

namespace {

const char* reduction_name(m::ReductionAlgorithm a) {
  switch (a) {
    case m::ReductionAlgorithm::Svd: return "svd";
    case m::ReductionAlgorithm::Lda: return "lda";
    case m::ReductionAlgorithm::Umap: return "umap";
    case m::ReductionAlgorithm::Tsne: return "tsne";
  }
  return "svd";
}

c::Reducer reducer_of(const m::MineReduceParams& p) {
  switch (p.algorithm) {
    case m::ReductionAlgorithm::Lda: return c::LdaReducer{};
    case m::ReductionAlgorithm::Umap: return c::UmapReducer{p.n_neighbors, p.min_dist, p.epochs, p.seed};
    case m::ReductionAlgorithm::Tsne: return c::TsneReducer{p.perplexity, p.epochs, p.lr, p.seed};
    default: return c::SvdReducer{};
  }
}

std::string embedding_node_id(const std::string& key) {
  return mining_node_id("embedding2d", DigestInput().text("embedding2d").sep().text(key));
}

}  // namespace

Outcome handle_mine_reduce(const MiningScope& s, const m::MineReduceParams& p) {
  auto in = gather_feature_rows(s, p.x, nullptr, p.plan, p.source);
  OV_TRY(check_feature_rows(in.rows));
  if (p.algorithm == m::ReductionAlgorithm::Lda && p.labels.size() != in.rows.size())
    return ov::Error("mining: LDA requires one label per row (supervised)");
  OV_TRY(check_cap("epochs", p.epochs, kMaxMiningIterations));
  std::optional<std::vector<std::uint64_t>> labels;
  if (!p.labels.empty()) labels.emplace(p.labels.begin(), p.labels.end());
  c::ReductionResult result;
  if (!in.rows.empty()) {
    OV_ASSIGN_OR_RETURN(result, c::reduce_dimensions(in.rows, labels, reducer_of(p), p.n_components));
  }

  std::uint64_t written = 0;
  if (p.writeback) {
    for (std::size_t i = 0; i < result.embedding.size(); ++i) {
      const auto key = row_key(in.ids, i);
      const auto id = embedding_node_id(key);
      Json::Object props;
      props["coords"] = f64_array(result.embedding[i]);
      props["dims"] = Json::uint(result.embedding[i].size());
      props["source"] = Json::string(key);
      props["type"] = Json::string("Embedding2D");
      if (!write_result_node(s.graph, id, Json::object(std::move(props)))) continue;
      link_result(s.graph, id, key, "REDUCED_FROM");
      ++written;
    }
    // The share of the rows' energy the singular values keep, for SVD only.
    if (p.as_claim && p.algorithm == m::ReductionAlgorithm::Svd && !in.rows.empty() &&
        !result.singular_values.empty()) {
      double total = 0, kept = 0;
      for (const auto& r : in.rows)
        for (double v : r) total += v * v;
      for (double v : result.singular_values) kept += v * v;
      if (total > 0)
        for (std::size_t i = 0; i < result.embedding.size(); ++i)
          record_mining_claim(s, embedding_node_id(row_key(in.ids, i)), "reduce", clamp01(kept / total),
                              vector_input_key(p.source));
    }
  }

  Json::Array rows;
  for (std::size_t i = 0; i < result.embedding.size(); ++i) {
    Json::Object o;
    o["coords"] = f64_array(result.embedding[i]);
    o["id"] = row_id_json(in.ids, i);
    rows.push_back(Json::object(std::move(o)));
  }
  Json::Object out;
  out["algorithm"] = Json::string(reduction_name(p.algorithm));
  out["n_components"] = Json::uint(result.embedding.empty() ? 0 : result.embedding.front().size());
  out["n_rows"] = Json::uint(in.rows.size());
  out["rows"] = Json::array(std::move(rows));
  if (!result.singular_values.empty()) out["singular_values"] = f64_array(result.singular_values);
  out["written_back"] = Json::uint(written);
  return Json::object(std::move(out));
}

// ---- classification

namespace {

const char* classifier_display_name(m::ClassifierAlgorithm a) {
  switch (a) {
    case m::ClassifierAlgorithm::Gaussiannb: return "gaussiannb";
    case m::ClassifierAlgorithm::Multinomialnb: return "multinomialnb";
    case m::ClassifierAlgorithm::Knn: return "knn";
    case m::ClassifierAlgorithm::Logistic: return "logistic";
    case m::ClassifierAlgorithm::Svc: return "svc";
  }
  return "gaussiannb";
}

c::ClassifierSpec classifier_spec(const m::MineClassifyFitParams& p) {
  switch (p.algorithm) {
    case m::ClassifierAlgorithm::Multinomialnb: return c::MultinomialNbSpec{p.alpha};
    case m::ClassifierAlgorithm::Knn: return c::KnnSpec{p.k};
    case m::ClassifierAlgorithm::Logistic: return c::LogisticSpec{p.lr, p.epochs, p.l2};
    case m::ClassifierAlgorithm::Svc: return c::LinearSvcSpec{p.c, p.epochs, p.lr};
    default: return c::GaussianNbSpec{};
  }
}

std::string classification_node_id(const std::string& key) {
  return mining_node_id("classification", DigestInput().text("classification").sep().text(key));
}

}  // namespace

Outcome handle_mine_classify_fit(const MiningScope& s, const m::MineClassifyFitParams& p) {
  auto in = gather_feature_rows(s, p.x, nullptr, p.plan, p.source);
  OV_TRY(check_feature_rows(in.rows));
  OV_TRY(check_cap("epochs", p.epochs, kMaxMiningIterations));
  OV_ASSIGN_OR_RETURN(auto model, c::fit_classifier(in.rows, p.y, classifier_spec(p)));
  std::vector<std::int64_t> classes;
  if (const auto* g = model.if_GaussianNb()) classes = g->classes;
  else if (const auto* mn = model.if_MultinomialNb()) classes = mn->classes;
  else if (const auto* k = model.if_Knn()) classes = k->classes;
  else if (const auto* l = model.if_LinearOvr()) classes = l->classes;
  Json::Object out;
  out["algorithm"] = Json::string(classifier_display_name(p.algorithm));
  out["classes"] = i64_array(classes);
  out["model"] = ov::codec::json_of(model);
  out["n_samples"] = Json::uint(in.rows.size());
  return Json::object(std::move(out));
}

Outcome handle_mine_classify_predict(const MiningScope& s, const m::MineClassifyPredictParams& p) {
  auto in = gather_feature_rows(s, p.x, nullptr, p.plan, p.source);
  OV_TRY(check_feature_rows(in.rows));
  // The model comes back from the client: one that does not fit together
  // (per-class lists, training rows, row width) is refused by name.
  auto predicted = c::classify_vectors(p.model, in.rows);
  if (!predicted.ok()) {
    std::string why = predicted.message();
    if (why.starts_with("classify: ")) why.erase(0, 10);
    return ov::Error("mining: invalid classifier model: " + why);
  }
  const auto& result = predicted.value();

  std::uint64_t written = 0;
  if (p.writeback) {
    for (std::size_t i = 0; i < result.predictions.size(); ++i) {
      const auto key = row_key(in.ids, i);
      const auto id = classification_node_id(key);
      Json::Object props;
      props["classes"] = i64_array(result.classes);
      props["label"] = Json::integer(result.predictions[i]);
      props["proba"] = f64_array(result.probabilities[i]);
      props["source"] = Json::string(key);
      props["type"] = Json::string("Classification");
      if (!write_result_node(s.graph, id, Json::object(std::move(props)))) continue;
      link_result(s.graph, id, key, "CLASSIFIED_AS");
      ++written;
    }
    if (p.as_claim)
      for (std::size_t i = 0; i < result.predictions.size(); ++i) {
        double best = 0;
        for (double v : result.probabilities[i])
          if (!std::isnan(v)) best = std::max(best, v);
        record_mining_claim(s, classification_node_id(row_key(in.ids, i)), "classification", clamp01(best),
                            vector_input_key(p.source));
      }
  }

  Json::Array rows;
  for (std::size_t i = 0; i < result.predictions.size(); ++i) {
    Json::Object o;
    o["id"] = row_id_json(in.ids, i);
    o["label"] = Json::integer(result.predictions[i]);
    o["proba"] = f64_array(result.probabilities[i]);
    rows.push_back(Json::object(std::move(o)));
  }
  Json::Object out;
  out["classes"] = i64_array(result.classes);
  out["n_rows"] = Json::uint(in.rows.size());
  out["rows"] = Json::array(std::move(rows));
  out["written_back"] = Json::uint(written);
  return Json::object(std::move(out));
}

// ---- entity resolution

namespace {

// Every pair within a block is compared: refuse before the kernel when the
// blocks hold more pairs than a request may ask for.
ov::Status check_compared_pairs(const std::vector<std::string>& keys) {
  std::unordered_map<std::string_view, std::uint64_t> sizes;
  for (const auto& k : keys) ++sizes[k];
  std::uint64_t pairs = 0;
  for (const auto& [key, n] : sizes) pairs += n * (n - 1) / 2;
  if (pairs <= kMaxComparedPairs) return {};
  return ov::Error("mining: entity resolution would compare " + std::to_string(pairs) +
                   " pairs, more than the limit of " + std::to_string(kMaxComparedPairs) +
                   "; use finer block keys");
}

}  // namespace

Outcome handle_mine_entity_resolve(const MiningScope& s, const m::MineEntityResolveParams& p) {
  std::vector<c::EntityMatch> matches;
  std::vector<std::string> names;
  std::size_t n = 0;
  const bool records = !p.records.empty();
  std::string input_key = "records:explicit";
  if (records) {
    n = p.records.size();
    // Keys that do not line up with the records put every record in one block.
    const auto keys = p.block_keys.size() == n ? p.block_keys : std::vector<std::string>(n);
    OV_TRY(check_compared_pairs(keys));
    matches = c::resolve_entities_jaccard(p.records, keys, p.threshold);
    names.assign(p.ids.begin(), p.ids.begin() + std::min(p.ids.size(), n));
  } else {
    auto in = gather_feature_rows(s, p.vectors, nullptr, std::nullopt, p.source);
    OV_TRY(check_feature_rows(in.rows));
    n = in.rows.size();
    if (p.bucket_precision > 65'535) return ov::Error("mining: bucket_precision must be at most 65535");
    std::vector<std::string> keys;
    keys.reserve(n);
    for (const auto& r : in.rows) keys.push_back(c::vector_block_key(r, p.bucket_precision));
    OV_TRY(check_compared_pairs(keys));
    OV_ASSIGN_OR_RETURN(matches, c::resolve_entities_cosine(in.rows, p.bucket_precision, p.threshold));
    if (!p.vectors.empty()) names.assign(p.ids.begin(), p.ids.begin() + std::min(p.ids.size(), n));
    else names = std::move(in.ids);
    input_key = vector_input_key(p.source);
  }
  auto node_id = [&](const c::EntityMatch& mt) {
    auto a = row_key(names, mt.left), b = row_key(names, mt.right);
    if (b < a) std::swap(a, b);
    return mining_node_id("entity_match", DigestInput().text(a).sep().text(b));
  };

  std::uint64_t written = 0;
  if (p.writeback) {
    for (const auto& mt : matches) {
      const auto id = node_id(mt);
      Json::Object props;
      props["block_key"] = Json::string(mt.block_key);
      props["left"] = Json::string(row_key(names, mt.left));
      props["method"] = Json::string(records ? "jaccard" : "cosine");
      props["right"] = Json::string(row_key(names, mt.right));
      props["similarity"] = Json::number(mt.similarity);
      props["type"] = Json::string("EntityMatch");
      if (!write_result_node(s.graph, id, Json::object(std::move(props)))) continue;
      link_result(s.graph, id, row_key(names, mt.left), "ENTITY_MATCH_MEMBER");
      link_result(s.graph, id, row_key(names, mt.right), "ENTITY_MATCH_MEMBER");
      ++written;
    }
    if (p.as_claim)
      for (const auto& mt : matches)
        record_mining_claim(s, node_id(mt), "entity_resolution", clamp01(mt.similarity), input_key);
  }
  Json::Array out_matches;
  for (const auto& mt : matches) {
    Json::Object o;
    o["block_key"] = Json::string(mt.block_key);
    o["left"] = Json::string(row_key(names, mt.left));
    o["right"] = Json::string(row_key(names, mt.right));
    o["similarity"] = Json::number(mt.similarity);
    out_matches.push_back(Json::object(std::move(o)));
  }
  Json::Object out;
  out["matches"] = Json::array(std::move(out_matches));
  out["n_matches"] = Json::uint(matches.size());
  out["n_records"] = Json::uint(n);
  out["written_back"] = Json::uint(written);
  return Json::object(std::move(out));
}

}  // namespace ov::server::mining
