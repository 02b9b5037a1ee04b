// What every mining handler shares: gathering feature rows (explicit rows,
// a query plan's nodes, or a label's nodes, each read as its embedding),
// the two row checks, row keys, result node ids, the graph-structure rules
// (node type, attribute, edge type, neighbours, relation test), the
// writeback helpers and the claim writer.
//
// Handlers answer with a JSON object or an error text ("mining: ..."); they
// never throw on bad input. Gathering is deterministic: nodes read from the
// graph are ordered by id (byte order) before they become rows, so a live
// run, its log replay and a rerun after a restart see the same rows in the
// same order and write the same result nodes.
//
// Threads: handlers run on the blocking pool, any number at once, also on
// one graph. Every graph call takes the graph's own lock for that call; a
// writeback is a sequence of single writes and not atomic as a whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ov/codec/json.hpp"
#include "ov/compute/feature_rows.hpp"
#include "ov/method/method.hpp"
#include "server/mutation/mining_ops.hpp"

namespace ov::server::mining {

using ov::codec::Json;
using mutation::MiningScope;
using Outcome = ov::Result<Json>;

// ---- feature rows

struct GatheredRows {
  ov::compute::FeatureRows rows;
  std::vector<std::string> ids;  // node ids by row; empty for explicit rows
};

// The first form that applies wins: explicit rows (when any), `values` as
// one-element rows (when any), the plan's result nodes, the source label's
// nodes. A present plan or source that yields nothing gives zero rows.
GatheredRows gather_feature_rows(const MiningScope& scope, const std::vector<std::vector<double>>& explicit_rows,
                                 const std::vector<double>* values, const std::optional<ov::method::Plan>& plan,
                                 const std::optional<ov::method::VectorSource>& source);

// "mining: feature rows must be non-empty", "mining: all feature rows must
// have the same dimensionality"; zero rows pass.
ov::Status check_feature_rows(const ov::compute::FeatureRows& rows);
// The pairwise kernels' row cap, checked before the kernel runs.
ov::Status check_pairwise(const char* algorithm, std::size_t n);

// Counts a request may set that size a kernel's loops or output, beyond
// which it would hold a worker for as long as the client likes:
// "mining: {field} {value} exceeds the limit of {cap}".
inline constexpr std::uint64_t kMaxMiningIterations = 100'000;  // max_iter, epochs, iterations, max_iterations
inline constexpr std::uint64_t kMaxMiningTrees = 10'000;        // n_trees
inline constexpr std::uint64_t kMaxMiningGroups = 10'000;       // k of clusters and topics
inline constexpr std::uint64_t kMaxForecastHorizon = 1'000'000;
inline constexpr std::uint64_t kMaxComparedPairs = 50'000'000;  // entity resolution, over all blocks
ov::Status check_cap(const char* field, std::uint64_t value, std::uint64_t cap);

// The id of row i when it has one, else i in decimal.
std::string row_key(const std::vector<std::string>& ids, std::size_t i);
// The id of row i as text when it has one, else i as an unsigned integer.
Json row_id_json(const std::vector<std::string>& ids, std::size_t i);
// "vectors:explicit" without a source, else "vectors:{node_label}".
std::string vector_input_key(const std::optional<ov::method::VectorSource>& source);

// ---- result node ids: "{prefix}:" and the first 12 bytes of the SHA-256
// of the digest input, in lower-case hex.

class DigestInput {
 public:
  DigestInput& text(std::string_view s);
  DigestInput& sep();  // one 0x00 byte
  DigestInput& list(const std::vector<std::string>& items);  // joined by 0x01
  DigestInput& u64(std::uint64_t v);                           // 8 bytes, little-endian
  DigestInput& f64(double v);                                  // its bit pattern, little-endian
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};
std::string mining_node_id(std::string_view prefix, const DigestInput& input);

// ---- graph-structure rules

// The first text among "type", "node_type", "label"; none when the
// properties do not decode to a map or hold no such text.
std::optional<std::string> node_type_from_properties(ov::codec::ByteView props);
// No attribute: the id; "label": the node type; "prop:{name}" or {name}: the
// property rendered by json_scalar_text.
std::optional<std::string> node_attribute_text(const ov::core::DoxalGraph& g, const std::string& id,
                                               const std::optional<std::string>& attribute);
std::optional<std::string> json_scalar_text(const Json& v);
// The first text among "relation", "type", "rel"; "_" otherwise.
std::string edge_type_from_properties(ov::codec::ByteView props);
// "in": incoming sources; "any": both ways, sorted and distinct; else outgoing
// targets. A missing node has none.
std::vector<std::string> neighbors_by_direction(const ov::core::DoxalGraph& g, const std::string& id,
                                                std::string_view direction);
bool has_edge_with_relation(const ov::core::DoxalGraph& g, const std::string& a, const std::string& b,
                            std::string_view direction, std::string_view relation);
// The readable nodes of a label ("" = every node), ordered by id, at most
// `limit` of them (0 = no limit).
std::vector<std::pair<std::string, ov::codec::Bytes>> labelled_nodes(const MiningScope& scope, std::string_view label,
                                                                     std::uint64_t limit);

// ---- writeback

// Writes (or replaces) a result node; false when its properties do not encode.
bool write_result_node(ov::core::DoxalGraph& g, const std::string& id, const Json& props);
// Adds {"relation": relation} from `from` to `to` when `to` is a node.
void link_result(ov::core::DoxalGraph& g, const std::string& from, const std::string& to, std::string_view relation);

// JSON helpers: numbers (null when not finite) and texts.
Json f64_array(const std::vector<double>& values);
Json f64_matrix(const std::vector<std::vector<double>>& rows);
Json i64_array(const std::vector<std::int64_t>& values);
Json text_array(const std::vector<std::string>& values);
double clamp01(double v);  // NaN stays NaN

// ---- claims

// One claim, evidence and activity node for a written finding, with their
// SUPPORTS and GENERATED_BY edges, registered with truth maintenance when
// the graph's name is known. Reports nothing.
void record_mining_claim(const MiningScope& scope, const std::string& subject, std::string_view kind,
                         double confidence, const std::string& input_key);

// While one is alive on a thread, the claims recorded there register with
// truth maintenance together when it ends, so the index is saved once per
// request rather than once per claim.
class DeferredClaimRegistration {
 public:
  explicit DeferredClaimRegistration(const MiningScope& scope);
  ~DeferredClaimRegistration();
  DeferredClaimRegistration(const DeferredClaimRegistration&) = delete;
  DeferredClaimRegistration& operator=(const DeferredClaimRegistration&) = delete;

 private:
  const MiningScope& scope_;
  std::vector<std::string> claims_;
  std::vector<std::string>* outer_;
};

// "linux-x86_64" on this build.
std::string algo_env_version();

}  // namespace ov::server::mining
