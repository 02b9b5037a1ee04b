#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ov/rdf/formats.hpp"

namespace ov::rdf {
namespace {

const std::string kType(vocab::kRdfType);
RdfTerm iri(const std::string& s) { return RdfTerm::iri_unchecked(s); }
RdfTerm lit(const std::string& v) { return RdfTerm::simple_literal(v); }
RdfTerm integer(const std::string& v) { return RdfTerm::typed_unchecked(v, std::string(vocab::kXsdInteger)); }

std::vector<RdfTriple> turtle(const std::string& text) {
  auto r = parse_turtle(text);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.message());
  return r.ok() ? std::move(r).value() : std::vector<RdfTriple>{};
}

std::string nt(const std::vector<RdfTriple>& ts) { return *serialize_ntriples(ts); }

TEST(RdfReaders, TurtleForms) {
  struct Case {
    const char* name;
    const char* text;
    const char* ntriples;
  } cases[] = {
      {"prefixes and a", "@prefix e: <http://e/> . e:s a e:C .", "<http://e/s> <http://www.w3.org/1999/02/22-rdf-syntax-ns#type> <http://e/C> .\n"},
      {"sparql prefix, empty prefix", "PREFIX : <http://e/>\n:s :p :o .", "<http://e/s> <http://e/p> <http://e/o> .\n"},
      {"base and relative", "@base <http://e/a/b> . <c> <#p> <../d> .", "<http://e/a/c> <http://e/a/b#p> <http://e/d> .\n"},
      {"local escapes and trailing dot", "@prefix e: <http://e/> . e:s e:p e:a\\,b.",
       "<http://e/s> <http://e/p> <http://e/a,b> .\n"},
      {"numbers", "<http://e/s> <http://e/p> -5 , 1.50 , 2E3 .",
       "<http://e/s> <http://e/p> \"-5\"^^<http://www.w3.org/2001/XMLSchema#integer> .\n"
       "<http://e/s> <http://e/p> \"1.50\"^^<http://www.w3.org/2001/XMLSchema#decimal> .\n"
       "<http://e/s> <http://e/p> \"2E3\"^^<http://www.w3.org/2001/XMLSchema#double> .\n"},
      {"integer before the final dot", "<http://e/s> <http://e/p> 7.",
       "<http://e/s> <http://e/p> \"7\"^^<http://www.w3.org/2001/XMLSchema#integer> .\n"},
      {"booleans", "<http://e/s> <http://e/p> false .",
       "<http://e/s> <http://e/p> \"false\"^^<http://www.w3.org/2001/XMLSchema#boolean> .\n"},
      {"escapes and long strings", "<http://e/s> <http://e/p> \"\\u00e9\\t\" , '''a\n\"b\"''' .",
       "<http://e/s> <http://e/p> \"\xc3\xa9\\t\" .\n<http://e/s> <http://e/p> \"a\\n\\\"b\\\"\" .\n"},
      {"tags lower-cased, directions", "<http://e/s> <http://e/p> \"x\"@EN-gb , \"y\"@ar--rtl .",
       "<http://e/s> <http://e/p> \"x\"@en-gb .\n<http://e/s> <http://e/p> \"y\"@ar--rtl .\n"},
      {"triple term", "<http://e/s> <http://e/p> <<( <http://e/a> <http://e/b> \"c\" )>> .",
       "<http://e/s> <http://e/p> <<( <http://e/a> <http://e/b> \"c\" )>> .\n"},
      {"reified triple with reifier", "<< <http://e/a> <http://e/b> <http://e/c> ~ <http://e/r> >> <http://e/p> 1 .",
       "<http://e/r> <http://www.w3.org/1999/02/22-rdf-syntax-ns#reifies> <<( <http://e/a> <http://e/b> <http://e/c> )>> .\n"
       "<http://e/r> <http://e/p> \"1\"^^<http://www.w3.org/2001/XMLSchema#integer> .\n"},
      {"annotation", "<http://e/a> <http://e/b> <http://e/c> ~ <http://e/r> {| <http://e/src> <http://e/x> |} .",
       "<http://e/a> <http://e/b> <http://e/c> .\n"
       "<http://e/r> <http://www.w3.org/1999/02/22-rdf-syntax-ns#reifies> <<( <http://e/a> <http://e/b> <http://e/c> )>> .\n"
       "<http://e/r> <http://e/src> <http://e/x> .\n"},
      {"trailing semicolon", "<http://e/s> <http://e/p> 1 ; .",
       "<http://e/s> <http://e/p> \"1\"^^<http://www.w3.org/2001/XMLSchema#integer> .\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nt(turtle(c.text)), c.ntriples);
  }
}

TEST(RdfReaders, GeneratedLabelsNeverMeetDocumentLabels) {
  auto ts = turtle("<http://e/s> <http://e/p> [] . _:genid0 <http://e/p> _:x . _:x <http://e/q> _:genid0 .");
  ASSERT_EQ(ts.size(), 3u);
  EXPECT_NE(ts[0].object, ts[1].subject);
  EXPECT_EQ(ts[1].subject, ts[2].object);
  EXPECT_EQ(ts[1].object, RdfTerm::blank_unchecked("x"));
}

TEST(RdfReaders, CollectionsAndPropertyLists) {
  auto ts = turtle("<http://e/s> <http://e/p> ( 1 [ <http://e/q> 2 ] ) , () .");
  ASSERT_EQ(ts.size(), 7u);
  EXPECT_EQ(ts.back().object, iri(std::string(vocab::kRdfNil)));
  EXPECT_EQ(ts[ts.size() - 2].subject, iri("http://e/s"));
}

TEST(RdfReaders, NTriplesIsTurtleToo) {
  std::string text =
      "<http://e/s> <http://e/p> \"v\"@en .\n# comment\n\n_:b <http://e/p> \"1\"^^<http://e/t> .\n"
      "<http://e/s> <http://e/p> <<( _:b <http://e/p> \"x\" )>> .\n<http://e/s> <http://e/p> \"v\"@en .\n";
  auto a = parse_ntriples(text);
  ASSERT_TRUE(a.ok()) << a.message();
  EXPECT_EQ(*a, turtle(text));
  ASSERT_EQ(a->size(), 4u);
  EXPECT_EQ((*a)[0], (*a)[3]);  // repeated triples stay
  EXPECT_EQ(nt(*a), text.substr(0, text.find('#')) + text.substr(text.find("_:b")));
}

TEST(RdfReaders, Refusals) {
  struct Case {
    bool ntriples;
    const char* text;
    const char* error;
  } cases[] = {
      {false, "<rel> <http://e/p> <http://e/o> .",
       "turtle parse: Parser error at line 1 between columns 1 and 5: relative IRI <rel> and no base IRI"},
      {false, "rdf:a <http://e/p> <http://e/o> .",
       "turtle parse: Parser error at line 1 between columns 1 and 5: undefined prefix 'rdf:'"},
      {false, "<http://e/s> <http://e/p> \"x\"@abcdefghi .",
       "turtle parse: Parser error at line 1 between columns 30 and 39: language tag 'abcdefghi' is not well-formed "
       "BCP 47"},
      {false, "<http://e/s> <http://e/p> <http://e/o>", "turtle parse: Parser error at line 1 column 39: unexpected "
                                                     "end of input, expected '.' to end the statement"},
      {false, "<http://e/s>\n<http://e/p>\n\"\"\"open .\n\n",
       "turtle parse: Parser error between line 3 column 1 and line 4 column 1: unterminated string"},
      {false, "<http://e/s>\n<http://e/p>\n\"open .\n",
       "turtle parse: Parser error at line 3 between columns 1 and 7: unterminated string (line break inside a short "
       "string)"},
      {false, "<http://e/s> <http://e/p> \"a\xff\" .", "turtle parse: Parser error at line 1 column 29: invalid UTF-8"},
      {true, "<http://e/s> <http://e/p> <http://e/o> . <http://e/s> <http://e/p> <http://e/o> .",
       "ntriples parse: Parser error at line 1 column 42: expected the end of the line after '.'"},
      {true, "<http://e/s> <http://e/p>\n<http://e/o> .",
       "ntriples parse: Parser error at line 1 column 26: unexpected end of line, expected an object"},
      {true, "<s> <http://e/p> <http://e/o> .",
       "ntriples parse: Parser error at line 1 between columns 1 and 3: invalid IRI <s>: IRI \"s\" has no scheme"},
      {true, "@prefix e: <http://e/> .", "ntriples parse: Parser error at line 1 column 1: expected a subject IRI or "
                                         "blank node"},
      {true, "<http://e/s> <http://e/p> 1 .",
       "ntriples parse: Parser error at line 1 column 27: expected an object IRI, blank node or literal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = c.ntriples ? parse_ntriples(c.text) : parse_turtle(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), c.error);
  }
  auto third = parse_turtle("@prefix e: <http://e/> .\ne:s e:p e:o .\ne:s e:p \"x\"@ .\n");
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.message().rfind("turtle parse: Parser error at line 3", 0), 0u) << third.message();
}

TEST(RdfReaders, NestingIsBounded) {
  const int deep = kMaxNesting + 1;
  std::string lists = "<http://e/s> <http://e/p> " + std::string(deep, '(') + std::string(deep, ')') + " .";
  std::string props = "<http://e/s> <http://e/p> ";
  for (int i = 0; i < deep; ++i) props += "[ <http://e/p> ";
  props += "1" + std::string(deep, ']') + " .";
  std::string terms = "<http://e/s> <http://e/p> ";
  for (int i = 0; i < deep; ++i) terms += "<<( <http://e/s> <http://e/p> ";
  terms += "1";
  for (int i = 0; i < deep; ++i) terms += " )>>";
  terms += " .";
  for (const auto& text : {lists, props, terms}) {
    auto r = parse_turtle(text);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.message().find("nesting deeper than"), std::string::npos) << r.message();
  }
  std::string nt_terms = terms;
  auto r = parse_ntriples(nt_terms.replace(nt_terms.find(" 1 "), 3, " \"1\" "));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.message().find("nesting deeper than"), std::string::npos) << r.message();
  // Just inside the bound reads.
  std::string ok = "<http://e/s> <http://e/p> " + std::string(kMaxNesting, '(') + std::string(kMaxNesting, ')') + " .";
  EXPECT_TRUE(parse_turtle(ok).ok());
}

// Seeded mutations of valid documents: every outcome is a value or a
// positioned error, never a crash or a hang.
TEST(RdfReaders, MutatedInputsFailCleanly) {
  const std::vector<std::string> seeds = {
      "@prefix e: <http://e/> . @base <http://b/> .\ne:s a e:C ; e:p ( 1 2.5 -3e4 [ e:q \"x\"@en ] ) , <r> .\n",
      "<< <http://e/a> <http://e/b> 'c' ~ _:r >> <http://e/p> \"\"\"long\n\\u00e9\"\"\" {| <http://e/q> true |} .\n",
      "<http://e/s> <http://e/p> <<( _:b <http://e/p> \"v\"@ar--rtl )>> .\n_:b <http://e/p> \"1\"^^<http://e/t> .\n",
  };
  const std::string alphabet = "<>()[]{}|~^@:;,.\"'\\#_-+ \n\tabe01uU";
  std::mt19937 rng(12345);
  for (int round = 0; round < 4000; ++round) {
    std::string s = seeds[round % seeds.size()];
    int edits = 1 + int(rng() % 4);
    for (int e = 0; e < edits && !s.empty(); ++e) {
      std::size_t at = rng() % s.size();
      switch (rng() % 4) {
        case 0: s.erase(at, 1 + rng() % 3); break;
        case 1: s.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
        case 2: s[at] = char(rng() % 256); break;
        default: s = s.substr(0, at); break;
      }
    }
    for (auto r : {parse_turtle(s), parse_ntriples(s)}) {
      if (!r.ok()) {
        EXPECT_TRUE(r.message().find("parse: Parser error ") != std::string::npos) << r.message();
      } else {
        for (const auto& t : *r) {
          EXPECT_TRUE(t.subject.is_iri() || t.subject.is_blank());
          EXPECT_TRUE(check_absolute_iri(t.predicate.text()).ok());
        }
      }
    }
  }
}

TEST(RdfWriters, EmptyListsAndGraphNames) {
  std::vector<RdfTriple> none;
  EXPECT_EQ(*serialize_ntriples(none), "");
  EXPECT_EQ(*serialize_nquads(none, std::nullopt), "");
  EXPECT_EQ(*serialize_trig(none, std::nullopt), "");
  EXPECT_EQ(*serialize_turtle(none), "");
  EXPECT_EQ(*serialize_jsonld(none, std::nullopt), "[]");
  EXPECT_EQ(*serialize_jsonld(none, std::string("not an iri")),
            "[\n  {\n    \"@graph\": [],\n    \"@id\": \"not an iri\"\n  }\n]");
  EXPECT_EQ(*serialize_nquads(none, std::string("bad graph")), "");
  EXPECT_EQ(*serialize_trig(none, std::string("bad graph")), "");

  std::vector<RdfTriple> one{{iri("http://e/s"), iri("http://e/p"), lit("x")}};
  for (const char* g : {"bad graph", ""}) {
    SCOPED_TRACE(g);
    auto nq = serialize_nquads(one, std::string(g));
    ASSERT_FALSE(nq.ok());
    EXPECT_EQ(nq.message().rfind(std::string("bad graph iri ") + g + ": ", 0), 0u) << nq.message();
    EXPECT_FALSE(serialize_trig(one, std::string(g)).ok());
    EXPECT_FALSE(triple_to_quad(one[0], std::string(g)).ok());
  }
  EXPECT_EQ(*serialize_nquads(one, std::nullopt), *serialize_ntriples(one));
  EXPECT_EQ(*serialize_nquads(one, std::string("http://e/g")), "<http://e/s> <http://e/p> \"x\" <http://e/g> .\n");
}

TEST(RdfWriters, TurtleAndTrigLayout) {
  std::vector<RdfTriple> ts = {
      {iri("http://e/s"), iri(kType), iri("http://e/C")},
      {iri("http://e/s"), iri("http://e/n"), integer("42")},
      {iri("http://e/s"), iri("http://e/n"), integer("042x")},
      {iri("http://e/s"), iri("http://e/b"), RdfTerm::typed_unchecked("true", std::string(vocab::kXsdBoolean))},
      {RdfTerm::blank_unchecked("b"), iri("http://e/d"), RdfTerm::typed_unchecked("-1.5", std::string(vocab::kXsdDecimal))},
      {RdfTerm::blank_unchecked("b"), iri("http://e/d"), RdfTerm::typed_unchecked("2.E5", std::string(vocab::kXsdDouble))},
      {RdfTerm::blank_unchecked("b"), iri("http://e/d"), RdfTerm::typed_unchecked("1e", std::string(vocab::kXsdDouble))},
  };
  EXPECT_EQ(*serialize_turtle(ts),
            "<http://e/s> a <http://e/C> ;\n"
            "\t<http://e/n> 42 , \"042x\"^^<http://www.w3.org/2001/XMLSchema#integer> ;\n"
            "\t<http://e/b> true .\n"
            "_:b <http://e/d> -1.5 , 2.E5 , \"1e\"^^<http://www.w3.org/2001/XMLSchema#double> .\n");
  std::vector<RdfTriple> two = {ts[0], ts[0]};
  EXPECT_EQ(*serialize_trig(two, std::string("http://e/g")),
            "<http://e/g> {\n\t<http://e/s> a <http://e/C> , <http://e/C> .\n}\n");
  EXPECT_EQ(*serialize_ntriples(two), "<http://e/s> <" + kType + "> <http://e/C> .\n<http://e/s> <" + kType +
                                          "> <http://e/C> .\n");
}

TEST(RdfWriters, NTriplesEscapes) {
  std::vector<RdfTriple> ts = {{iri("http://e/s"), iri("http://e/p"), lit("a\x1f" "b\"\\\n")}};
  EXPECT_EQ(*serialize_ntriples(ts), "<http://e/s> <http://e/p> \"a\\u001Fb\\\"\\\\\\n\" .\n");
  std::vector<RdfTriple> bad = {{iri("http://e/s"), iri("http://e/p"), lit("\xff")}};
  auto r = serialize_ntriples(bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message().rfind("nt utf8: ", 0), 0u);
}

TEST(RdfWriters, RdfXml) {
  std::vector<RdfTriple> ts = {
      {iri("http://e/s"), iri(kType), iri("http://e/C")},
      {iri("http://e/s"), iri("http://e/name"), *RdfTerm::lang_literal("a<b>&\"c\"", "en")},
      {iri("http://e/s"), iri("http://o/link"), RdfTerm::blank_unchecked("1x")},
      {RdfTerm::blank_unchecked("1x"), iri("http://e/n"), integer("5")},
  };
  EXPECT_EQ(*serialize_rdfxml(ts),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
            "\t<ns0:C xmlns:ns0=\"http://e/\" rdf:about=\"http://e/s\">\n"
            "\t\t<ns0:name xmlns:ns0=\"http://e/\" xml:lang=\"en\">a&lt;b&gt;&amp;\"c\"</ns0:name>\n"
            "\t\t<ns1:link xmlns:ns1=\"http://o/\" rdf:nodeID=\"rdfxmlb0\"/>\n"
            "\t</ns0:C>\n"
            "\t<rdf:Description rdf:nodeID=\"rdfxmlb0\">\n"
            "\t\t<ns0:n xmlns:ns0=\"http://e/\" rdf:datatype=\"http://www.w3.org/2001/XMLSchema#integer\">5</ns0:n>\n"
            "\t</rdf:Description>\n"
            "</rdf:RDF>\n");
  std::vector<RdfTriple> li = {{iri("http://e/s"), iri(std::string(vocab::kRdf) + "li"), lit("x")}};
  auto r = serialize_rdfxml(li);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "rdfxml serialize: RDF/XML reserved syntax term is not allowed as a predicate");
  EXPECT_TRUE(serialize_ntriples(li).ok());
  EXPECT_TRUE(serialize_turtle(li).ok());
  EXPECT_TRUE(serialize_jsonld(li, std::nullopt).ok());
  std::vector<RdfTriple> no_name = {{iri("http://e/s"), iri("http://e/p/"), lit("x")}};
  EXPECT_FALSE(serialize_rdfxml(no_name).ok());
}

TEST(RdfWriters, JsonLd) {
  const RdfTerm s1 = iri("http://e/s1"), s2 = iri("http://e/s2"), p = iri("http://e/p"), type = iri(kType);
  std::vector<RdfTriple> ts = {
      {s1, p, lit("a")},
      {s2, type, iri("http://e/C")},
      {s1, p, RdfTerm::typed_unchecked("b", std::string(vocab::kXsdString))},
      {s1, type, lit("not a class")},
      {s2, p, integer("7")},
      {s2, p, RdfTerm::blank_unchecked("o")},
      {s1, p, RdfTerm::triple_term({s1, p, s2})},
  };
  EXPECT_EQ(*serialize_jsonld(ts, std::nullopt), R"([
  {
    "@id": "http://e/s1",
    "http://e/p": [
      {
        "@value": "a"
      },
      {
        "@value": "b"
      },
      null
    ],
    "http://www.w3.org/1999/02/22-rdf-syntax-ns#type": [
      {
        "@value": "not a class"
      }
    ]
  },
  {
    "@id": "http://e/s2",
    "@type": [
      "http://e/C"
    ],
    "http://e/p": [
      {
        "@type": "http://www.w3.org/2001/XMLSchema#integer",
        "@value": "7"
      },
      {
        "@id": "_:o"
      }
    ]
  }
])");
}

}  // namespace
}  // namespace ov::rdf
