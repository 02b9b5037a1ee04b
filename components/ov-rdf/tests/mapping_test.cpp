#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ov/rdf/mapping/mapping.hpp"
#include "ov/rdf/sparql/parser.hpp"

namespace ov::rdf::mapping {
namespace {

std::string pom_text(const PredicateObjectMap& p) {
  struct V {
    std::string operator()(const ColumnLiteral& m) const { return "col " + m.column; }
    std::string operator()(const ColumnDatatype& m) const { return "col " + m.column + " ^^" + m.datatype; }
    std::string operator()(const ColumnLanguage& m) const { return "col " + m.column + " @" + m.language; }
    std::string operator()(const Template& m) const { return "tmpl " + m.template_text; }
    std::string operator()(const ConstantIri& m) const { return "iri " + m.iri; }
    std::string operator()(const ConstantLiteral& m) const { return "lit " + m.value; }
    std::string operator()(const ConstantTyped& m) const { return "lit " + m.value + " ^^" + m.datatype; }
  };
  return p.predicate + " -> " + std::visit(V{}, p.object);
}
std::vector<std::string> map_text(const TriplesMap& m) {
  std::vector<std::string> out{"source " + m.source, "subject " + m.subject,
                               "class " + m.class_iri.value_or("-")};
  for (const auto& p : m.predicate_object_maps) out.push_back(pom_text(p));
  return out;
}

const char* kSeam = " (CONCEPT:OV-KG.ontology.foreign-source-seam)";

TEST(ObdaText, ReadsBlocks) {
  auto m = parse_obda_mapping(
      "# employees\nsource emp\nSUBJECT urn:emp:{id}\nCLASS http://ex.org/o/Emp\n"
      "COLUMN http://ex.org/o/name  name\nREF http://ex.org/o/dept urn:dept:{dept}\n"
      "CONST http://ex.org/o/kind full time\nCONST http://ex.org/o/isbn urn:isbn:1\n"
      "CONST http://ex.org/o/home http://ex.org/x y\n--- # end\n\nSOURCE d\nSUBJECT urn:d:{k}\nSOURCE d2\n");
  ASSERT_TRUE(m.ok()) << m.message();
  ASSERT_EQ(m->size(), 2u);
  EXPECT_EQ(map_text((*m)[0]), (std::vector<std::string>{
                                   "source emp", "subject urn:emp:{id}", "class http://ex.org/o/Emp",
                                   "http://ex.org/o/name -> col name", "http://ex.org/o/dept -> tmpl urn:dept:{dept}",
                                   "http://ex.org/o/kind -> lit full time", "http://ex.org/o/isbn -> lit urn:isbn:1",
                                   "http://ex.org/o/home -> iri http://ex.org/x y"}));
  EXPECT_EQ((*m)[1].source, "d2");
  auto fragment = parse_obda_mapping("SOURCE e\nSUBJECT http://ex.org/o#e{id}\n");
  EXPECT_EQ((*fragment)[0].subject, "http://ex.org/o");
}

TEST(ObdaText, ErrorsNameTheirLine) {
  struct Case {
    const char* text;
    std::string error;
  } cases[] = {
      {"", std::string("obda: mapping defined no TriplesMap") + kSeam},
      {"# only\n---\n\n", std::string("obda: mapping defined no TriplesMap") + kSeam},
      {"SOURCE emp\n---\n", "obda: TriplesMap ending line 1 has no SUBJECT"},
      {"SOURCE emp\n", "obda: TriplesMap ending line 1 has no SUBJECT"},
      {"SOURCE emp", "obda: TriplesMap ending line 1 has no SUBJECT"},
      {"CLASS urn:c\n\n---\n", "obda: TriplesMap ending line 2 has no SOURCE"},
      {"SOURCE e\nSUBJECT s\nFoo bar\n", std::string("obda: line 3: unknown directive `FOO`") + kSeam},
      {"SOURCE e\nSUBJECT s\n----\n", std::string("obda: line 3: unknown directive `----`") + kSeam},
      {"SOURCE e\r\nref urn:p\r\n", std::string("obda: line 2: `REF` needs `<predicate> <value>`") + kSeam},
      {"SOURCE e\nSUBJECT s\nFoo bar\n---\nSOURCE x\n", std::string("obda: line 3: unknown directive `FOO`") + kSeam},
  };
  for (const auto& c : cases) {
    auto m = parse_obda_mapping(c.text);
    ASSERT_FALSE(m.ok()) << c.text;
    EXPECT_EQ(m.message(), c.error) << c.text;
  }
  auto bare = parse_obda_mapping("SOURCE\nSUBJECT urn:x\n");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ((*bare)[0].source, "");
  // The word TriplesMap anywhere selects the R2RML reader.
  EXPECT_EQ(parse_mapping("# TriplesMap\nSOURCE e\nSUBJECT s\n").message().rfind("turtle parse: ", 0), 0u);
}

const char* kR2rml = R"(@prefix rr: <http://www.w3.org/ns/r2rml#> .
@prefix ex: <http://ex.org/o/> .
@prefix xsd: <http://www.w3.org/2001/XMLSchema#> .
_:anon rr:logicalTable [ rr:sqlQuery "SELECT 1" ] ; rr:subject ex:fixed .
ex:TM2 rr:logicalTable [ rr:tableName "\"EMP\"" ] ;
  rr:subjectMap [ rr:template "urn:emp:{id}" ; rr:class ex:A , "lit" , ex:B ] ;
  rr:predicateObjectMap [ rr:predicate ex:p , ex:q ; rr:object ex:o1 , "v" ] ,
    [ rr:predicateMap [ rr:constant ex:r ] ; rr:objectMap [ rr:column "name" ; rr:termType rr:IRI ] ,
      [ rr:column "n" ; rr:datatype xsd:int ; rr:language "en" ] , [ rr:column "l" ; rr:language "en" ] ,
      [ rr:template "urn:{a}" ; rr:termType rr:Literal ] , [ rr:constant "c"@fr ] , [ rr:parentTriplesMap ex:TM1 ] ] .
ex:TM1 a rr:TriplesMap ; rr:logicalTable [ rr:tableName "dept" ] ; rr:subjectMap [ rr:column "id" ] .
)";

TEST(R2rml, ReadsTriplesMapsInKeyOrder) {
  auto m = parse_r2rml_mapping(kR2rml);
  ASSERT_TRUE(m.ok()) << m.message();
  ASSERT_EQ(m->size(), 3u);
  EXPECT_EQ(map_text((*m)[0]), (std::vector<std::string>{"source dept", "subject {id}", "class -"}));
  EXPECT_EQ(map_text((*m)[1]),
            (std::vector<std::string>{
                "source EMP", "subject urn:emp:{id}", "class http://ex.org/o/A", "http://ex.org/o/p -> iri http://ex.org/o/o1",
                "http://ex.org/o/p -> lit v", "http://ex.org/o/q -> iri http://ex.org/o/o1", "http://ex.org/o/q -> lit v",
                "http://ex.org/o/r -> tmpl {name}", "http://ex.org/o/r -> col n ^^http://www.w3.org/2001/XMLSchema#int",
                "http://ex.org/o/r -> col l @en", "http://ex.org/o/r -> tmpl urn:{a}",
                "http://ex.org/o/r -> lit c ^^http://www.w3.org/1999/02/22-rdf-syntax-ns#langString",
                "http://www.w3.org/1999/02/22-rdf-syntax-ns#type -> iri http://ex.org/o/B"}));
  EXPECT_EQ(map_text((*m)[2]), (std::vector<std::string>{"source SELECT 1", "subject http://ex.org/o/fixed", "class -"}));

  const std::string kTemplateConcept = " (CONCEPT:OV-KG.ontology.iri-template-object-map)";
  struct Case {
    std::string doc;
    std::string error;
  } cases[] = {
      {"", "obda: R2RML document defines no rr:TriplesMap" + kTemplateConcept},
      {"<urn:a> <urn:p> <urn:b> .", "obda: R2RML document defines no rr:TriplesMap" + kTemplateConcept},
      {"<urn:m> a <http://www.w3.org/ns/r2rml#TriplesMap> .",
       "obda: R2RML triples map <urn:m> has no rr:logicalTable with rr:tableName/rr:sqlQuery" + kTemplateConcept},
      {"@prefix rr: <http://www.w3.org/ns/r2rml#> . <urn:m> rr:logicalTable [ rr:tableName \"t\" ] .",
       "obda: R2RML triples map <urn:m> has no rr:subjectMap/rr:subject" + kTemplateConcept},
      {"@prefix rr: <http://www.w3.org/ns/r2rml#> . <urn:m> rr:logicalTable [ rr:tableName \"t\" ] ; "
       "rr:subjectMap [ rr:constant \"lit\" ] .",
       "obda: rr:subjectMap of <urn:m> has no rr:template/rr:column/rr:constant" + kTemplateConcept},
  };
  for (const auto& c : cases) {
    auto r = parse_r2rml_mapping(c.doc);
    ASSERT_FALSE(r.ok()) << c.doc;
    EXPECT_EQ(r.message(), c.error) << c.doc;
  }
  EXPECT_EQ(parse_r2rml_mapping("<urn:a> ex:p <urn:b> .").message().rfind("turtle parse: ", 0), 0u);
}

TEST(MappingExecution, TemplatesAndTerms) {
  struct Case {
    const char* tmpl;
    const char* want;  // "-" for none
  } cases[] = {
      {"urn:emp:{id}", "urn:emp:7"}, {"{{{id}}}", "{7}"},  {"x{", "-"},        {"x{id", "-"},
      {"{missing}", "-"},             {"{empty}", "-"},     {"a}b}}c", "a}b}c"}, {"{a{b}", "-"},
  };
  Row row{{"id", "7"}, {"empty", ""}};
  for (const auto& c : cases) EXPECT_EQ(expand_template(c.tmpl, row).value_or("-"), c.want) << c.tmpl;
  std::set<std::string> cols;
  template_columns("urn:{a}/{{b}}/{}/{c", cols);
  EXPECT_EQ(cols, std::set<std::string>{"a"});

  auto emp = std::make_shared<MemoryRowSource>(
      std::vector<std::string>{"id", "name", "lang"},
      std::vector<Row>{{{"id", "7"}, {"name", "Ann"}, {"lang", "EN-GB"}},
                       {{"id", "a b"}, {"name", "Bob"}},
                       {{"id", "8"}, {"lang", "en_GB"}}});
  Mapping m{{"emp", "urn:emp:{id}",
             {{"http://ex.org/o/name", ColumnLiteral{"name"}},
              {"http://ex.org/o/label", ColumnLanguage{"name", "EN-GB"}},
              {"http://ex.org/o/str", ColumnDatatype{"name", "http://www.w3.org/2001/XMLSchema#string"}},
              {"http://ex.org/o/xstr", ColumnDatatype{"name", "xsd:string"}},
              {"http://ex.org/o/none", ConstantLiteral{""}},
              {"not an iri", ConstantLiteral{"x"}}},
             "http://ex.org/o/Emp"}};
  auto triples = execute_mapping(m, {{"emp", emp}}, std::nullopt);
  ASSERT_TRUE(triples.ok()) << triples.message();
  std::vector<std::string> lines;
  for (const auto& t : *triples) lines.push_back(triple_text(t));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "<urn:emp:7> <http://www.w3.org/1999/02/22-rdf-syntax-ns#type> <http://ex.org/o/Emp>",
                       "<urn:emp:7> <http://ex.org/o/name> \"Ann\"",
                       "<urn:emp:7> <http://ex.org/o/label> \"Ann\"@en-gb",
                       "<urn:emp:7> <http://ex.org/o/str> \"Ann\"",
                       "<urn:emp:7> <http://ex.org/o/xstr> \"Ann\"^^<xsd:string>",
                       "<urn:emp:7> <http://ex.org/o/none> \"\"",
                       "<urn:emp:8> <http://www.w3.org/1999/02/22-rdf-syntax-ns#type> <http://ex.org/o/Emp>",
                       "<urn:emp:8> <http://ex.org/o/none> \"\""}));

  // Pruning: only the name triples, no rdf:type; a pruned map's missing source is no error.
  Mapping two = m;
  two.push_back({"absent", "urn:x:{id}", {{"http://ex.org/o/age", ColumnLiteral{"age"}}}, std::nullopt});
  auto named = execute_mapping(two, {{"emp", emp}}, std::set<std::string>{"http://ex.org/o/name"});
  ASSERT_TRUE(named.ok()) << named.message();
  EXPECT_EQ(named->size(), 1u);
  auto missing = execute_mapping(two, {{"b", emp}, {"a", emp}}, std::set<std::string>{"http://ex.org/o/age"});
  EXPECT_EQ(missing.message(),
            "obda: no foreign source registered under name 'absent' (registered: [\"a\", \"b\"]) "
            "(CONCEPT:OV-KG.ontology.foreign-source-seam)");
  EXPECT_EQ(execute_mapping(two, {}, std::nullopt).message(),
            "obda: no foreign source registered under name 'emp' (registered: []) "
            "(CONCEPT:OV-KG.ontology.foreign-source-seam)");
}

TEST(MappingExecution, FootprintsOfQueries) {
  struct Case {
    const char* query;
    std::set<std::string> predicates;
    bool any;
  } cases[] = {
      {"SELECT * WHERE { ?s ?p ?o }", {}, true},
      {"SELECT * WHERE { ?s <urn:p>+ ?o }", {}, true},
      {"SELECT * WHERE { ?s <urn:b> ?o . ?s <urn:a> ?x . ?s <urn:a> ?y }", {"urn:a", "urn:b"}, false},
      {"SELECT * WHERE { ?s a <urn:C> }", {"http://www.w3.org/1999/02/22-rdf-syntax-ns#type"}, false},
      {"SELECT * WHERE { ?s <urn:a> ?o FILTER EXISTS { ?s <urn:e> ?z } FILTER NOT EXISTS { ?s <urn:n> ?w } }",
       {"urn:a", "urn:e", "urn:n"}, false},
      {"SELECT * WHERE { VALUES ?x { 1 } }", {}, false},
  };
  for (const auto& c : cases) {
    auto q = sparql::parse_query(c.query);
    ASSERT_TRUE(q.ok()) << q.message();
    PredicateFootprint f;
    query_predicate_footprint(q->pattern, f);
    if (!c.any) EXPECT_EQ(f.predicates, c.predicates) << c.query;
    EXPECT_EQ(f.any_predicate, c.any) << c.query;
  }
}

// A source that must never be read.
class Untouchable : public RowSource {
 public:
  std::vector<std::string> column_names() const override { return {}; }
  ov::Result<std::vector<Row>> rows(const std::set<std::string>&) const override {
    return ov::Error("this source was read");
  }
};

TEST(VirtualSparql, QueriesOverMappedRows) {
  auto m = parse_obda_mapping(
      "SOURCE emp\nSUBJECT urn:emp:{id}\nCLASS urn:o:Emp\nCOLUMN urn:o:name name\nREF urn:o:dept urn:dept:{dept}\n"
      "---\nSOURCE other\nSUBJECT urn:o:{id}\nCOLUMN urn:o:unused v\n");
  ASSERT_TRUE(m.ok()) << m.message();
  auto emp = std::make_shared<MemoryRowSource>(
      std::vector<std::string>{"id", "name", "dept"},
      std::vector<Row>{{{"id", "1"}, {"name", "Ann"}, {"dept", "d1"}}, {{"id", "2"}, {"name", "Bob"}, {"dept", "d1"}}});
  RowSources sources{{"emp", emp}, {"other", std::make_shared<Untouchable>()}};

  auto sel = run_virtual_sparql(*m, sources, "SELECT ?n WHERE { ?e <urn:o:dept> <urn:dept:d1> ; <urn:o:name> ?n } ORDER BY ?n");
  ASSERT_TRUE(sel.ok()) << sel.message();
  auto table = virtual_answer_table(*sel);
  EXPECT_EQ(table.vars, std::vector<std::string>{"n"});
  ASSERT_EQ(table.rows.size(), 2u);
  EXPECT_EQ(table.rows[0][0], "Ann");
  auto typed = run_virtual_sparql(*m, sources, "SELECT ?e WHERE { ?e a <urn:o:Emp> }");
  ASSERT_TRUE(typed.ok()) << typed.message();
  EXPECT_EQ(virtual_answer_table(*typed).rows.size(), 2u);

  auto ask = run_virtual_sparql(*m, sources, "ASK {}");
  ASSERT_TRUE(ask.ok()) << ask.message();
  auto ask_table = virtual_answer_table(*ask);
  EXPECT_EQ(ask_table.vars, std::vector<std::string>{"_ask"});
  EXPECT_EQ(ask_table.rows, (std::vector<std::vector<std::optional<std::string>>>{{"true"}}));

  EXPECT_EQ(run_virtual_sparql(*m, sources, "SELECT ?s WHERE { ?s ?p ?o }").message(), "this source was read");
  EXPECT_EQ(run_virtual_sparql(*m, sources, "not sparql").message().rfind("sparql parse: ", 0), 0u);
  auto graph = run_virtual_sparql(*m, sources, "CONSTRUCT { ?e <urn:o:x> ?n } WHERE { ?e <urn:o:name> ?n }");
  ASSERT_TRUE(graph.ok()) << graph.message();
  EXPECT_TRUE(virtual_answer_table(*graph).vars.empty());
}

}  // namespace
}  // namespace ov::rdf::mapping
