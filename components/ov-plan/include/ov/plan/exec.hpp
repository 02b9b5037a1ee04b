// The execution context, the working set and the plan runner.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ov/core/graph_view.hpp"
#include "ov/core/semantic_store.hpp"
#include "ov/plan/plan.hpp"
#include "ov/tensor/tensor.hpp"
#include "ov/types/value.hpp"
#include "ov/util/result.hpp"

namespace ov::plan {

struct PlanRow {
  std::string id;
  std::optional<float> score;
  bool operator==(const PlanRow&) const = default;
};
using Rows = std::vector<PlanRow>;
using IdSet = std::unordered_set<std::string>;

// ---- optional services, each used through one operation

class TextIndex {
 public:
  virtual ~TextIndex() = default;
  // At most `limit` (id, score) pairs, best first.
  virtual std::vector<std::pair<std::string, float>> search(std::string_view query,
                                                             std::size_t limit) const = 0;
};

class TextEmbedder {
 public:
  virtual ~TextEmbedder() = default;
  virtual ov::Result<std::vector<float>> embed(std::string_view text) const = 0;
};

// The 8-dimensional SipHash embedder bound when OV_UQL_TEXT_EMBEDDER is "hash".
class HashTextEmbedder final : public TextEmbedder {
 public:
  ov::Result<std::vector<float>> embed(std::string_view text) const override;
};
std::vector<float> hash_embed(std::string_view text);

class UdfRegistry {
 public:
  virtual ~UdfRegistry() = default;
  // Runs the function registered under `id` on a row batch. Failures carry
  // their final text ("udf trapped: ...", "udf ABI error: no UDF registered
  // under id '...'", ...).
  virtual ov::Result<Bytes> call(std::string_view id, ByteView input) = 0;
};

class ForeignSourceRegistry {
 public:
  virtual ~ForeignSourceRegistry() = default;
  // Rows of the source registered under `name`, or the registry's error.
  virtual ov::Result<Rows> fetch(std::string_view name) = 0;
  // Rows of an inline source (already allowed by the host allow-list).
  virtual ov::Result<Rows> fetch_source(const ForeignSourceSpec& spec) = 0;
};

// The caller's tensor store; TensorOp puts its results here under `mu`.
struct PlanTensorStore {
  std::mutex mu;
  ov::tensor::TensorStore store;
};
struct TsSample {
  std::int64_t ts = 0;  // nanoseconds
  std::vector<double> values;
};

class SeriesStore {
 public:
  virtual ~SeriesStore() = default;
  // Samples with start <= ts < end, ascending.
  virtual ov::Result<std::vector<TsSample>> ts_query_range(std::string_view series, std::int64_t start,
                                                           std::int64_t end) const = 0;
};

class SpatialLayerSource {
 public:
  virtual ~SpatialLayerSource() = default;
  virtual std::vector<std::string> query(std::string_view layer, const double bbox[4]) const = 0;
};

struct DecayParams {
  std::uint64_t ts = 0;
  double half_life = 0;
};
struct BeliefParams {
  double evidence_weight = 1.0;
  double attack_weight = 1.5;
  double prior_strength = 2.0;
};

using SeriesSamples = std::map<std::string, std::vector<TsSample>>;

// The belief model as the belief operators use it: one evaluator per
// operator invocation, built over the whole view.
struct BeliefTreeNode {
  std::string id;
  double belief = 0;
  std::vector<BeliefTreeNode> children;
};
class BeliefEvaluator {
 public:
  virtual ~BeliefEvaluator() = default;
  virtual double belief(std::string_view claim, const BeliefParams& p) const = 0;
  virtual BeliefTreeNode explanation(std::string_view claim, const BeliefParams& p) const = 0;
};
class BeliefModel {
 public:
  virtual ~BeliefModel() = default;
  // `as_of` is set by BeliefAsOf (the comparison time, unsigned).
  virtual std::unique_ptr<BeliefEvaluator> open(const ov::core::GraphView& g,
                                                std::optional<std::uint64_t> as_of) const = 0;
};

// SPARQL over the graph's RDF projection: the solutions in order, each a map
// from variable name to its binding (text bindings only; others absent).
using SparqlSolution = std::map<std::string, std::string>;
class SparqlEngine {
 public:
  virtual ~SparqlEngine() = default;
  // Errors are final texts ("sparql parse: ..." for bad syntax).
  virtual ov::Result<std::vector<SparqlSolution>> run(const ov::core::GraphView& g, std::string_view query) const = 0;
};

// OWL EL classification and class membership of the graph's individuals.
struct ReasonRequest {
  std::string ontology;           // Turtle; blank means the graph's own triples
  std::string target_class;       // "<...>" form for absolute IRIs
  std::optional<std::string> ns;  // namespace that bare `type` values resolve against
  std::optional<DecayParams> decay;
};
class Reasoner {
 public:
  virtual ~Reasoner() = default;
  // (individual id, membership degree) of every individual of the target
  // class; fails when classification passes its bounds.
  virtual ov::Result<std::vector<std::pair<std::string, double>>> instances(const ov::core::GraphView& g,
                                                                const ReasonRequest& req) const = 0;
};

// Complex-event matching over events made from rows.
struct CepEvent {
  std::string key;
  std::uint64_t ts = 0;
  ov::types::Object attrs;
};
class CepMatcher {
 public:
  virtual ~CepMatcher() = default;
  // Every match as the indexes of its events in `events`.
  virtual std::vector<std::vector<std::size_t>> match(const std::vector<CepEvent>& events,
                                                      const CepPatternSpec& pattern) const = 0;
};

// Borrowed for a whole run; every pointer is non-owning.
struct PlanCtx {
  std::optional<DecayParams> decay;
  std::optional<BeliefParams> belief_params;
  const ov::core::GraphView* graph = nullptr;
  const ov::core::SemanticStore* embeddings = nullptr;
  const TextIndex* text_index = nullptr;
  UdfRegistry* udfs = nullptr;
  ForeignSourceRegistry* foreign_sources = nullptr;
  PlanTensorStore* tensors = nullptr;
  SeriesStore* series_store = nullptr;
  const SeriesSamples* series_samples = nullptr;
  const TextEmbedder* embedder = nullptr;
  const SpatialLayerSource* spatial_layers = nullptr;
  // Not yet part of the graph services: attached by callers that have a
  // belief model; without it the belief-scoring operators fail clearly.
  const BeliefModel* beliefs = nullptr;
  const SparqlEngine* sparql = nullptr;
  const Reasoner* reasoner = nullptr;
  const CepMatcher* cep = nullptr;
};

PlanCtx with_embedder(PlanCtx ctx, const TextEmbedder* embedder);

// ---- row utilities (order always preserved)
std::vector<std::string> row_ids(const Rows& rows);
IdSet row_id_set(const Rows& rows);
Rows retain_rows_in(Rows rows, const IdSet& ids);
Rows ids_to_rows(const std::vector<std::string>& ids);
Rows scored_to_rows(const std::vector<std::pair<std::string, float>>& scored);
Rows dedup_by_string_key(Rows rows);

// ---- runner
// The cost_opt option is off (optimizer and re-planning off).
bool cost_opt_disabled();

ov::Result<Rows> run_plan(const Plan& plan, const PlanCtx& ctx);
ov::Result<Rows> execute_ops(std::vector<Op> ops, const PlanCtx& ctx);
ov::Result<Rows> execute_op(const Op& op, Rows rows, const PlanCtx& ctx);

// ---- pieces of the operators that are useful on their own
// The SQL text of Filter's simple predicates; every identifier and literal
// is quoted so that no name, value or id can change the statement.
std::string filter_sql_text(const std::vector<Pred>& simple, const Rows& incoming);
std::string sql_quote_ident(std::string_view name);
std::string sql_quote_literal(std::string_view text);

// Cosine-similarity search among candidate ids, best first: through the
// store's approximate index when it is in use, current for the store's rows
// and of the query's dimension (from 4,096 embeddings on), else an exact
// scan. `from_index` tells which path answered.
struct CandidateHits {
  std::vector<std::pair<std::string, float>> hits;
  bool from_index = false;
};
CandidateHits search_candidates(const ov::core::SemanticStore& store, const std::vector<float>& q, std::size_t k,
                                const IdSet& candidates);

// Reciprocal-rank fusion of ranked id lists (k <= 0 or NaN means 60).
std::vector<std::pair<std::string, float>> rrf_fuse(const std::vector<std::vector<std::string>>& lists,
                                                    float k);

// The user-function row batch.
Bytes encode_udf_rows(const Rows& rows);
ov::Result<Rows> decode_udf_rows(ByteView bytes);

// Elements of an HTTP JSON source's array as rows.
Rows http_json_rows(const ov::codec::Json& array, const std::string& id_field,
                    const std::optional<std::string>& score_field);

// Whether an inline foreign source may reach `host` under the
// federation_allow option (ORVANE_FEDERATION_ALLOW; none refuses all).
bool federation_host_allowed(std::string_view host);
// The host part of an endpoint, URL or DSN ("" when none can be found).
std::string federation_host_of(std::string_view endpoint);

}  // namespace ov::plan
