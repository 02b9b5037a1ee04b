#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "ov/codec/msgpack.hpp"
#include "ov/core/value_codec.hpp"
#include "ov/rdf/projection.hpp"
#include "ov/util/testing/temp_dir.hpp"

namespace ov::rdf {
namespace {

using ov::core::Bytes;
using ov::core::DoxalGraph;
using ov::types::Object;
using ov::types::Value;

const std::string kType(vocab::kRdfType);

Bytes enc(const Object& m) { return *ov::core::encode_value(Value(m)); }
Bytes edge(const std::string& type) { return enc(Object{{"type", Value(type)}}); }
RdfTerm iri(const std::string& s) { return RdfTerm::iri_unchecked(s); }
RdfTerm lit(const std::string& v) { return RdfTerm::simple_literal(v); }

std::vector<std::string> texts(const RdfDataset& ds) {
  std::vector<std::string> out;
  for (const auto& t : ds) out.push_back(triple_text(t));
  return out;
}

std::vector<std::string> read(const DoxalGraph& g, const QuadStore* q = nullptr) {
  auto r = graph_to_rdf_dataset(g, "g", q);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.message());
  return r.ok() ? texts(*r) : std::vector<std::string>{};
}

TEST(RdfProjection, ReadsEdgesAndLiteralProperties) {
  DoxalGraph g;
  EXPECT_TRUE(read(g).empty());
  ASSERT_TRUE(g.add_node("<http://ex/a>", enc({})).ok());
  ASSERT_TRUE(g.add_node("<http://ex/b>", enc({})).ok());
  ASSERT_TRUE(g.add_edge("<http://ex/a>", "<http://ex/b>", edge("http://ex/knows")).ok());
  EXPECT_EQ(read(g), (std::vector<std::string>{"<http://ex/a> <http://ex/knows> <http://ex/b>"}));

  // Plain values, `type`, `graph_name` and marker nodes give nothing; a
  // literal object gives one triple.
  Object props{{"confidence", Value::f64(0.9)},
               {"created_at", Value::u64(17)},
               {"type", Value("http://ex/C")},
               {"graph_name", Value("g")},
               {"http://ex/name", literal_to_json_object(*RdfTerm::lang_literal("Ann", "en"))}};
  ASSERT_TRUE(g.add_node("<http://ex/a>", enc(props)).ok());
  ASSERT_TRUE(g.add_node("word", enc({{"name", Value("plain")}, {"n", Value::u64(5)}})).ok());
  ASSERT_TRUE(register_named_graph_node(g, "g").ok());
  ASSERT_TRUE(g.add_node("other-marker", enc({{"type", Value("NamedGraph")},
                                              {"http://ex/p", literal_to_json_object(lit("x"))}}))
                  .ok());
  auto got = read(g);
  EXPECT_EQ(got, (std::vector<std::string>{"<http://ex/a> <http://ex/knows> <http://ex/b>",
                                           "<http://ex/a> <http://ex/name> \"Ann\"@en"}));
  EXPECT_EQ(read_node_property_map(g, "__named_graph__:g"),
            (Object{{"graph_name", Value("g")}, {"type", Value("NamedGraph")}}));

  // The detached view reads the same.
  auto v = graph_to_rdf_dataset(ov::core::build_graph_view(g), "g");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(texts(*v), got);
}

TEST(RdfProjection, MalformedElementsFailTheWholeRead) {
  struct Case {
    const char* name;
    std::function<void(DoxalGraph&)> build;
    const char* error_prefix;
  } cases[] = {
      {"edge missing type",
       [](DoxalGraph& g) {
         (void)g.add_edge("<http://ex/a>", "<http://ex/b>", enc({{"relationship", Value("knows")}}));
       },
       "edge missing type"},
      {"bad predicate", [](DoxalGraph& g) { (void)g.add_edge("<http://ex/a>", "<http://ex/b>", edge("knows")); },
       "bad pred knows: "},
      {"bad subject", [](DoxalGraph& g) { (void)g.add_edge("a", "<http://ex/b>", edge("http://ex/p")); },
       "node id is not a term: a"},
      {"bad object iri", [](DoxalGraph& g) { (void)g.add_edge("<http://ex/a>", "<rel>", edge("http://ex/p")); },
       "bad obj iri rel: "},
      {"bad object bnode", [](DoxalGraph& g) { (void)g.add_edge("<http://ex/a>", "_:a.", edge("http://ex/p")); },
       "bad obj bnode a.: "},
      {"object not a term", [](DoxalGraph& g) { (void)g.add_edge("<http://ex/a>", "b", edge("http://ex/p")); },
       "object node id is not a term: b"},
      {"literal on a plain id",
       [](DoxalGraph& g) { (void)g.add_node("word", enc({{"http://ex/p", literal_to_json_object(lit("x"))}})); },
       "node id is not a term: word"},
      {"bad property iri",
       [](DoxalGraph& g) { (void)g.add_node("<http://ex/a>", enc({{"name", literal_to_json_object(lit("x"))}})); },
       "bad pred iri name: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DoxalGraph g;
    for (const char* id : {"<http://ex/a>", "<http://ex/b>", "a", "b", "<rel>", "_:a."}) (void)g.add_node(id, enc({}));
    // A well-formed edge does not save the read.
    ASSERT_TRUE(g.add_edge("<http://ex/b>", "<http://ex/a>", edge("http://ex/ok")).ok());
    c.build(g);
    auto r = graph_to_rdf_dataset(g, "g");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message().rfind(c.error_prefix, 0), 0u) << r.message();
  }
}

TEST(RdfProjection, PropertyBlobsReadByTheJsonRules) {
  DoxalGraph g;
  ov::codec::Writer bin;
  bin.write_map_header(1);
  bin.write_str("a");
  bin.write_array_header(1);
  bin.write_bin(std::string_view("xy"));
  ov::codec::Writer int_key;
  int_key.write_map_header(1);
  int_key.write_uint(1);
  int_key.write_str("x");
  ov::codec::Writer nan;
  nan.write_map_header(1);
  nan.write_str("f");
  nan.write_f64(std::nan(""));
  ASSERT_TRUE(g.add_node("bin", bin.take()).ok());
  ASSERT_TRUE(g.add_node("intkey", int_key.take()).ok());
  ASSERT_TRUE(g.add_node("nan", nan.take()).ok());
  EXPECT_TRUE(read_node_property_map(g, "bin").empty());
  EXPECT_TRUE(read_node_property_map(g, "intkey").empty());
  EXPECT_TRUE(read_node_property_map(g, "absent").empty());
  EXPECT_EQ(read_node_property_map(g, "nan"), (Object{{"f", Value()}}));
  EXPECT_FALSE(edge_type_of(ov::core::view_of(Bytes{0xc1})).has_value());
  EXPECT_EQ(edge_type_of(ov::core::view_of(edge("http://ex/p"))), "http://ex/p");
}

TEST(RdfProjection, WritesOneStatementAtATime) {
  DoxalGraph g;
  const RdfTerm a = iri("http://ex/a"), b = iri("http://ex/b"), p = iri("http://ex/p"), q = iri("http://ex/q");
  // Same IRI statement twice: one edge, counted once.
  EXPECT_EQ(*add_triples_to_graph(g, {{a, p, b}, {a, p, b}}), 1u);
  EXPECT_EQ(g.get_edge_properties("<http://ex/a>", "<http://ex/b>").size(), 1u);
  // Same literal twice counts once; a different literal replaces it (count 2).
  EXPECT_EQ(*add_triples_to_graph(g, {{a, q, lit("x")}, {a, q, lit("x")}}), 1u);
  EXPECT_EQ(*add_triples_to_graph(g, {{b, q, lit("1")}, {b, q, lit("2")}}), 2u);
  EXPECT_EQ(read_node_property_map(g, "<http://ex/b>").at("http://ex/q"), literal_to_json_object(lit("2")));
  // A triple-term object is skipped and not counted.
  EXPECT_EQ(*add_triples_to_graph(g, {{a, p, RdfTerm::triple_term({a, p, b})}}), 0u);

  // rdf:type: an edge plus the node's `type`; read back once, from the edge.
  DoxalGraph t;
  const RdfTerm type = iri(kType), cls = iri("http://ex/C");
  EXPECT_EQ(*add_triples_to_graph(t, {{a, type, cls}}), 1u);
  EXPECT_EQ(read_node_property_map(t, "<http://ex/a>").at("type"), Value("http://ex/C"));
  EXPECT_EQ(read(t), (std::vector<std::string>{"<http://ex/a> <" + kType + "> <http://ex/C>"}));
  // A second class replaces `type`; both edges stay.
  EXPECT_EQ(*add_triples_to_graph(t, {{a, type, iri("http://ex/D")}}), 1u);
  EXPECT_EQ(read_node_property_map(t, "<http://ex/a>").at("type"), Value("http://ex/D"));
  EXPECT_EQ(read(t).size(), 2u);
  // A blank-node class adds an edge and no `type`.
  EXPECT_EQ(*add_triples_to_graph(t, {{b, type, RdfTerm::blank_unchecked("k")}}), 1u);
  EXPECT_EQ(read_node_property_map(t, "<http://ex/b>").count("type"), 0u);
  EXPECT_TRUE(t.has_edge("<http://ex/b>", "_:k"));

  // Removing the class edge removes `type` when it names that class.
  EXPECT_EQ(remove_triples_from_graph(t, {{a, type, iri("http://ex/D")}}), 1u);
  EXPECT_EQ(read_node_property_map(t, "<http://ex/a>").count("type"), 0u);
  EXPECT_EQ(remove_triples_from_graph(t, {{a, type, iri("http://ex/D")}}), 0u);
}

TEST(RdfProjection, RemovesTheFirstMatchOnly) {
  DoxalGraph g;
  ASSERT_TRUE(g.add_node("<http://ex/a>", enc({{"n", Value::u64(5)}})).ok());
  ASSERT_TRUE(g.add_node("<http://ex/b>", enc({})).ok());
  ASSERT_TRUE(g.add_edge("<http://ex/a>", "<http://ex/b>", enc({{"type", Value("http://ex/p")}, {"k", Value::u64(1)}})).ok());
  ASSERT_TRUE(g.add_edge("<http://ex/a>", "<http://ex/b>", edge("http://ex/other")).ok());
  ASSERT_TRUE(g.add_edge("<http://ex/a>", "<http://ex/b>", enc({{"type", Value("http://ex/p")}, {"k", Value::u64(2)}})).ok());
  const RdfTerm a = iri("http://ex/a"), b = iri("http://ex/b"), p = iri("http://ex/p");
  EXPECT_EQ(remove_triples_from_graph(g, {{a, p, b}}), 1u);
  auto left = g.get_edge_properties("<http://ex/a>", "<http://ex/b>");
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0], edge("http://ex/other"));
  EXPECT_EQ(left[1], enc({{"type", Value("http://ex/p")}, {"k", Value::u64(2)}}));
  // A number set by an ordinary write matches the lexical value whatever the datatype.
  auto five = RdfTerm::typed_unchecked("5", "http://www.w3.org/2001/XMLSchema#integer");
  EXPECT_EQ(remove_triples_from_graph(g, {{a, iri("n"), lit("6")}}), 0u);
  EXPECT_TRUE(remove_triple_from_graph(g, "<http://ex/a>", "n", ProjectedObject(five)));
  EXPECT_EQ(read_node_property_map(g, "<http://ex/a>").count("n"), 0u);
  EXPECT_EQ(remove_triples_from_graph(g, {{a, p, RdfTerm::triple_term({a, p, b})}}), 0u);
}

TEST(RdfProjection, ConcurrentLiteralWritesToOneNodeAreAllKept) {
  DoxalGraph g;
  constexpr int kThreads = 8, kEach = 50;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto r = insert_triple_into_graph(g, "<http://ex/s>", "http://ex/p" + std::to_string(t * kEach + i),
                                          ProjectedObject(lit("v")));
        EXPECT_TRUE(r.ok());
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(read_node_property_map(g, "<http://ex/s>").size(), std::size_t(kThreads * kEach));
}

TEST(RdfProjection, QuadStoreValuesFollowNodeProperties) {
  ov::util::testing::TempDir d("ov-rdf");
  auto qs = open_quad_store((d.path / kQuadStoreFile).string());
  ASSERT_TRUE(qs.ok());
  DoxalGraph g;
  ASSERT_TRUE(insert_triple_into_graph(g, "<http://ex/a>", "http://ex/p", ProjectedObject(lit("1"))).ok());
  ASSERT_TRUE(put_quad(*qs, "g", "<http://ex/a>", "http://ex/p", literal_to_json_object(lit("2"))).ok());
  ASSERT_TRUE(put_quad(*qs, "other", "<http://ex/a>", "http://ex/p", literal_to_json_object(lit("3"))).ok());
  ASSERT_TRUE(put_quad(*qs, "g", "<http://ex/a>", "http://ex/p", Value("not a literal")).ok());
  EXPECT_EQ(read(g, &*qs), (std::vector<std::string>{"<http://ex/a> <http://ex/p> \"1\"",
                                                    "<http://ex/a> <http://ex/p> \"2\""}));
  {
    auto raw = ov::kvs::Store::open(qs->store().path());
    auto w = raw->begin_write();
    auto t = w->table(kQuadTable);
    ASSERT_TRUE(w->put(*t, ov::kvs::key::Builder().str("g").str("_:z").str("http://ex/p").u32(0).take(),
                       std::string("\x91", 1))
                    .ok());
    ASSERT_TRUE(w->commit().ok());
  }
  auto r = graph_to_rdf_dataset(g, "g", &*qs);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message().rfind("quad store scan: ", 0), 0u) << r.message();
}

TEST(RdfProjection, UpdateSnapshot) {
  auto named = std::make_shared<DoxalGraph>();
  ASSERT_TRUE(insert_triple_into_graph(*named, "<http://ex/a>", "http://ex/p", ProjectedObject(lit("1"))).ok());
  auto snap = project_graphs_for_update([](const std::optional<std::string>&) { return GraphHandle(); },
                                        [&] { return std::vector<std::pair<std::string, GraphHandle>>{{"n", named}}; });
  ASSERT_TRUE(snap.ok());
  ASSERT_EQ(snap->size(), 1u);
  EXPECT_EQ(snap->at(std::optional<std::string>("n")).size(), 1u);
  EXPECT_EQ(snap->count(std::nullopt), 0u);
}

}  // namespace
}  // namespace ov::rdf
