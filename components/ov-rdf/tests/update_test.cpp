#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>
#include <string>
#include <vector>

#include "ov/rdf/sparql/parser.hpp"
#include "ov/rdf/sparql/update.hpp"

namespace ov::rdf::sparql {
namespace {

std::vector<std::string> triples_of(const ov::core::DoxalGraph& g) {
  auto ds = graph_to_rdf_dataset(g, "");
  EXPECT_TRUE(ds.ok()) << (ds.ok() ? "" : ds.message());
  std::vector<std::string> out;
  if (ds.ok())
    for (const auto& t : *ds) out.push_back(triple_text(t));
  std::sort(out.begin(), out.end());
  return out;
}

UpdateCounts ok(UpdateResult r) {
  if (auto* f = std::get_if<UpdateFailure>(&r)) {
    ADD_FAILURE() << f->message;
    return {};
  }
  return std::get<UpdateCounts>(r);
}

TEST(SparqlUpdate, OperationsAndCounts) {
  auto g = ov::core::DoxalGraph::create();
  SingleGraphRdfStore store(g);
  SparqlNamingOptions naming;
  EXPECT_EQ(ok(apply_sparql_update("INSERT DATA { <urn:a> <urn:p> <urn:b> . <urn:a> <urn:n> \"x\" }", store, naming)),
            (UpdateCounts{1, 2, 0}));
  EXPECT_EQ(ok(apply_sparql_update("LOAD SILENT <http://h/x>", store, naming)), (UpdateCounts{1, 0, 0}));
  auto load = apply_sparql_update("INSERT DATA { <urn:c> <urn:p> <urn:d> . <urn:c> <urn:p> <urn:e> } ; LOAD <http://h/x>",
                                  store, naming);
  ASSERT_TRUE(std::holds_alternative<UpdateFailure>(load));
  EXPECT_EQ(std::get<UpdateFailure>(load).message,
            "LOAD <http://h/x>: remote-URL load is not supported from the engine write path (use AddTriples / "
            "source_sync); add SILENT to ignore");
  EXPECT_EQ(std::get<UpdateFailure>(load).done, (UpdateCounts{2, 2, 0}));
  EXPECT_TRUE(g->has_edge("<urn:c>", "<urn:e>"));
  auto bad = apply_sparql_update("this is not sparql", store, naming);
  ASSERT_TRUE(std::holds_alternative<UpdateFailure>(bad));
  EXPECT_EQ(std::get<UpdateFailure>(bad).message.rfind("sparql update parse: ", 0), 0u);

  // Deleting what is not there counts nothing; a typed match inserts the simple literal.
  EXPECT_EQ(ok(apply_sparql_update("DELETE DATA { <urn:a> <urn:p> <urn:zz> }", store, naming)), (UpdateCounts{1, 0, 0}));
  ASSERT_EQ(ok(apply_sparql_update("INSERT DATA { <urn:k> <urn:v> 42 }", store, naming)).inserted, 1u);
  EXPECT_EQ(ok(apply_sparql_update("DELETE { ?s <urn:v> ?o } INSERT { ?s <urn:w> ?o } WHERE { ?s <urn:v> ?o }", store,
                                   naming)),
            (UpdateCounts{1, 1, 1}));
  auto all = triples_of(*g);
  EXPECT_NE(std::find(all.begin(), all.end(), "<urn:k> <urn:w> \"42\""), all.end());

  // One template blank node for every solution.
  ok(apply_sparql_update("INSERT { ?s <urn:link> _:shared } WHERE { ?s <urn:p> ?o }", store, naming));
  auto links = triples_of(*g);
  std::size_t shared = std::count_if(links.begin(), links.end(), [](const std::string& t) {
    return t.find("<urn:link> _:shared") != std::string::npos;
  });
  EXPECT_EQ(shared, 2u);  // <urn:a> and <urn:c> share one node

  // WITH does not narrow WHERE; its graph names the template's graph.
  EXPECT_EQ(ok(apply_sparql_update("WITH <urn:g> DELETE { ?s <urn:n> ?o } WHERE { ?s <urn:n> ?o }", store, naming)).deleted,
            1u);
  // DROP on the single-graph store empties the graph; CLEAR NAMED does nothing.
  EXPECT_EQ(ok(apply_sparql_update("CLEAR NAMED", store, naming)).operations, 1u);
  EXPECT_FALSE(triples_of(*g).empty());
  ok(apply_sparql_update("DROP GRAPH <urn:any>", store, naming));
  EXPECT_TRUE(triples_of(*g).empty());
}

TEST(SparqlUpdate, StoresDifferOnNamedGraphs) {
  SparqlNamingOptions naming;
  const char* insert = "INSERT DATA { GRAPH <urn:g> { <urn:a> <urn:p> <urn:b> } }";
  auto one = ov::core::DoxalGraph::create();
  SingleGraphRdfStore single(one);
  EXPECT_EQ(ok(apply_sparql_update(insert, single, naming)).inserted, 1u);

  auto def = ov::core::DoxalGraph::create();
  EndpointRdfStore endpoint({{"", def}});
  EXPECT_EQ(ok(apply_sparql_update(insert, endpoint, naming)).inserted, 0u);
  EXPECT_EQ(ok(apply_sparql_update("CREATE SILENT GRAPH <urn:missing>", endpoint, naming)).operations, 1u);
  auto create = apply_sparql_update("CREATE GRAPH <urn:missing>", endpoint, naming);
  ASSERT_TRUE(std::holds_alternative<UpdateFailure>(create));
  EXPECT_EQ(std::get<UpdateFailure>(create).message, "CREATE GRAPH <urn:missing>: store could not create it");
  EXPECT_EQ(ok(apply_sparql_update("ADD <urn:nowhere> TO DEFAULT", endpoint, naming)).inserted, 0u);

  MemoryRdfStore memory;
  EXPECT_EQ(ok(apply_sparql_update(insert, memory, naming)).inserted, 1u);
  ASSERT_EQ(memory.list_named_graphs().size(), 1u);
  EXPECT_EQ(ok(apply_sparql_update("COPY <urn:g> TO DEFAULT", memory, naming)).inserted, 1u);
  EXPECT_EQ(triples_of(*memory.graph_for(std::nullopt)), std::vector<std::string>{"<urn:a> <urn:p> <urn:b>"});
  ok(apply_sparql_update("DROP GRAPH <urn:g>", memory, naming));
  EXPECT_TRUE(memory.list_named_graphs().empty());

  auto u = parse_update("INSERT { GRAPH ?g { ?s ?p ?o } } WHERE { GRAPH ?g { ?s ?p ?o } }");
  ASSERT_TRUE(u.ok());
  EXPECT_TRUE(update_graph_iris(*u).empty());
  auto quads = parse_sparql_update("INSERT DATA { <urn:a> <urn:p> 1 . GRAPH <urn:g> { <urn:a> <urn:p> 2 } } ; CLEAR ALL");
  ASSERT_TRUE(quads.ok());
  ASSERT_EQ(quads->size(), 2u);
  EXPECT_EQ(quad_text((*quads)[1]), "<urn:a> <urn:p> \"2\"^^<http://www.w3.org/2001/XMLSchema#integer> <urn:g>");
}

class RecordingGuard : public RdfUpdateGuard {
 public:
  bool active = true;
  bool refuse = false;
  std::vector<std::string> seen;
  bool is_active() const override { return active; }
  std::optional<RdfWriteRejection> check_change(const GraphNameOpt& graph, const std::vector<RdfTriple>&,
                                                const std::vector<RdfTriple>& added,
                                                const std::vector<RdfTriple>& removed) override {
    seen.push_back(fmt::format("{} +{} -{}", graph.value_or("(default)"), added.size(), removed.size()));
    if (refuse) return RdfWriteRejection{"no", graph, {}};
    return std::nullopt;
  }
};

TEST(SparqlUpdate, GuardSeesTheChangeFirst) {
  SparqlNamingOptions naming;
  auto g = ov::core::DoxalGraph::create();
  SingleGraphRdfStore store(g);
  RecordingGuard guard;
  auto r = apply_sparql_update_guarded("INSERT DATA { <urn:a> <urn:p> <urn:b> } ; LOAD <http://h/x>", store, naming, guard);
  ASSERT_TRUE(std::holds_alternative<GuardedUpdateError>(r));
  EXPECT_TRUE(triples_of(*g).empty());  // the scratch run failed: nothing written

  guard.refuse = true;
  r = apply_sparql_update_guarded("INSERT DATA { GRAPH <urn:g> { <urn:a> <urn:p> <urn:b> } }", store, naming, guard);
  ASSERT_TRUE(std::holds_alternative<GuardedUpdateError>(r));
  auto& err = std::get<GuardedUpdateError>(r).error;
  ASSERT_TRUE(std::holds_alternative<RdfWriteRejection>(err));
  EXPECT_EQ(guard.seen, std::vector<std::string>{"urn:g +1 -0"});
  EXPECT_TRUE(triples_of(*g).empty());

  guard.refuse = false;
  guard.seen.clear();
  r = apply_sparql_update_guarded("INSERT DATA { <urn:a> <urn:p> <urn:b> }", store, naming, guard);
  ASSERT_TRUE(std::holds_alternative<UpdateCounts>(r));
  EXPECT_EQ(triples_of(*g).size(), 1u);
  guard.seen.clear();
  r = apply_sparql_update_guarded("DELETE DATA { <urn:a> <urn:p> <urn:b> } ; INSERT DATA { <urn:a> <urn:p> <urn:b> }",
                                  store, naming, guard);
  ASSERT_TRUE(std::holds_alternative<UpdateCounts>(r));
  EXPECT_TRUE(guard.seen.empty());
}

}  // namespace
}  // namespace ov::rdf::sparql
