// Rule inference over the graph (RunDatalogReasoning), SPARQL updates under
// the integrity-constraint guard (ApplyMutation) and the guard's settings
// (IcvConfigure). SHACL shapes parsing is not part of this build: the guard
// is inactive and IcvConfigure with shapes answers so.
#include <map>
#include <shared_mutex>

#include "ov/codec/json.hpp"
#include "ov/compute/live_graph.hpp"
#include "ov/rdf/sparql/update.hpp"
#include "ov/util/text.hpp"
#include "server/dispatch/dispatch.hpp"
#include "server/mutation/families.hpp"
#include "server/state/server_state.hpp"

namespace ov::server::mutation {

using ov::method::Method;
using transport::Json;
using transport::Response;

namespace {

Json triple_json(const ov::compute::InferredTriple& t) {
  Json::Object o;
  o["inference_type"] = Json::string(t.inference_type);
  o["object"] = Json::string(t.object);
  o["predicate"] = Json::string(t.predicate);
  o["subject"] = Json::string(t.subject);
  return Json::object(std::move(o));
}

Response run_datalog_reasoning(const ov::method::RunDatalogReasoningParams& p, const MutationCtx& ctx) {
  auto& g = *ctx.target;
  // The inference passes write their conclusions into the graph themselves;
  // the reply lists them: closure first, then domain and range, then chains.
  std::vector<ov::compute::InferredTriple> all =
      ov::compute::run_closure_inference(g, p.subclass_relations, p.subproperty_relations, p.symmetric_properties,
                                         p.transitive_properties, p.inverse_properties);
  if (!p.domain_rules.empty() || !p.range_rules.empty()) {
    auto dr = ov::compute::run_domain_range_inference(g, p.domain_rules, p.range_rules);
    all.insert(all.end(), std::make_move_iterator(dr.begin()), std::make_move_iterator(dr.end()));
  }
  if (!p.property_chains.empty()) {
    auto pc = ov::compute::run_property_chain_inference(g, p.property_chains);
    all.insert(all.end(), std::make_move_iterator(pc.begin()), std::make_move_iterator(pc.end()));
  }
  Json::Array triples;
  triples.reserve(all.size());
  for (const auto& t : all) triples.push_back(triple_json(t));
  Json::Object o;
  o["inferred_count"] = Json::uint(triples.size());
  o["inferred_triples"] = Json::array(std::move(triples));
  return Response::ok(ctx.id, Json::object(std::move(o)));
}

// ---- integrity-constraint configuration

using ov::util::ascii_lower;

Response icv_configure(const ov::method::IcvConfigureParams& p, const MutationCtx& ctx) {
  const std::string mode_text = ascii_lower(p.mode);
  IcvMode mode;
  if (mode_text == "off") mode = IcvMode::Off;
  else if (mode_text == "warn") mode = IcvMode::Warn;
  else if (mode_text == "enforce") mode = IcvMode::Enforce;
  else return Response::fail(ctx.id, "IcvConfigure: unknown mode '" + mode_text + "' (want off/warn/enforce)");
  if (ov::util::trim_unicode_ws(p.shapes).empty()) {
    if (mode != IcvMode::Off)
      return Response::fail(ctx.id, "IcvConfigure: mode '" + p.mode + "' requires a non-empty `shapes_ttl`");
    if (ctx.state) ctx.state->read([](const ServerState& s) { return s.icv; })->store(p.graph, IcvMode::Off, {});
    return Response::ok(ctx.id, true);
  }
  // Shapes must be parsed before they can guard anything, and the shapes
  // parser is not in this build: nothing is stored.
  return Response::fail(ctx.id, dispatch::kNotAvailable);
}

// The process-wide guard of SPARQL updates; it refuses nothing until shapes
// can be configured.
class IntegrityGuard : public ov::rdf::sparql::RdfUpdateGuard {
 public:
  bool is_active() const override { return false; }
  std::optional<ov::rdf::RdfWriteRejection> check_change(const ov::rdf::sparql::GraphNameOpt&,
                                                         const std::vector<ov::rdf::RdfTriple>&,
                                                         const std::vector<ov::rdf::RdfTriple>&,
                                                         const std::vector<ov::rdf::RdfTriple>&) override {
    return std::nullopt;
  }
};

IntegrityGuard& integrity_guard() {
  static IntegrityGuard g;
  return g;
}

Json counts_json(const ov::rdf::sparql::UpdateCounts& c) {
  Json::Object o;
  o["deleted"] = Json::uint(c.deleted);
  o["inserted"] = Json::uint(c.inserted);
  o["operations"] = Json::uint(c.operations);
  return Json::object(std::move(o));
}

Response apply_mutation(const Method& m, const MutationCtx& ctx) {
  namespace sp = ov::rdf::sparql;
  // Without a shared handle (tests) the store borrows the target.
  sp::GraphHandle g = ctx.graph_handle ? ctx.graph_handle : sp::GraphHandle(sp::GraphHandle(), ctx.target);
  sp::SingleGraphRdfStore store(g);
  auto r = sp::apply_sparql_update_guarded(m.if_ApplyMutation()->query, store, sp::SparqlNamingOptions{},
                                           integrity_guard());
  if (auto* counts = std::get_if<sp::UpdateCounts>(&r)) return Response::ok(ctx.id, counts_json(*counts));
  auto& err = std::get<sp::GuardedUpdateError>(r).error;
  if (auto* rejected = std::get_if<ov::rdf::RdfWriteRejection>(&err))
    return Response::fail(ctx.id, "ApplyMutation: update rejected by constraint guard: " + ov::rdf::rejection_text(*rejected));
  auto& failed = std::get<sp::UpdateFailure>(err);
  if (failed.done.inserted + failed.done.deleted > 0) commit_partial_write(ctx, m);
  return Response::fail(ctx.id, "ApplyMutation: update failed: " + failed.message);
}

}  // namespace

void IcvRegistry::store(std::optional<std::string> graph, IcvMode mode, std::string shapes) {
  std::unique_lock g(mu_);
  entries_.insert_or_assign(std::move(graph), Entry{mode, std::move(shapes)});
}

std::shared_ptr<IcvRegistry> make_icv_registry() { return std::make_shared<IcvRegistry>(); }

std::optional<Response> apply_reasoning_op(const Method& m, const MutationCtx& ctx) {
  switch (m.index()) {
    case Method::kRunDatalogReasoning:
      return run_datalog_reasoning(*m.if_RunDatalogReasoning(), ctx);
    case Method::kApplyMutation:
      return apply_mutation(m, ctx);
    case Method::kIcvConfigure:
      return icv_configure(*m.if_IcvConfigure(), ctx);
    default:
      return std::nullopt;
  }
}

}  // namespace ov::server::mutation
