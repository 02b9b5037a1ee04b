#include <gtest/gtest.h>

#include <string>

#include "ov/rdf/term.hpp"

namespace ov::rdf {
namespace {

using ov::types::Object;
using ov::types::Value;

TEST(RdfValidate, AbsoluteIris) {
  struct Case {
    const char* iri;
    bool ok;
  } cases[] = {
      {"http://example.org/a", true},
      {"urn:isbn:0451450523", true},
      {"mailto:someone@example.org", true},
      {"file:///tmp/x", true},
      {"http://[::1]:8080/x", true},
      {"http://[2001:db8::7]/", true},
      {"http://[::ffff:192.0.2.1]/", true},
      {"http://user:pw@host:1/p?q=1&r#frag", true},
      {"http://\xc3\xa9.example/\xc3\xbc?q#f", true},
      {"http://ex/a%20b", true},
      {"tag:", true},
      {"", false},
      {"rel/path", false},
      {"1http://x", false},
      {"#frag", false},
      {"http://ex/a b", false},
      {"http://ex/<x>", false},
      {"http://ex/a\"b", false},
      {"http://ex/{a}", false},
      {"http://ex/a|b", false},
      {"http://ex/a\\b", false},
      {"http://ex/%zz", false},
      {"http://ex/%2", false},
      {"http://ex:80a/", false},
      {"http://[1::2::3]/", false},
      {"http://[::1/", false},
      {"http://ex/\x01", false},
      {"http://ex/#a#b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.iri);
    auto r = check_absolute_iri(c.iri);
    EXPECT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.message());
  }
}

TEST(RdfValidate, LanguageTags) {
  struct Case {
    const char* tag;
    bool ok;
  } cases[] = {
      {"en", true},        {"EN-us", true},       {"zh-Hant-TW", true},    {"de-CH-1996", true},
      {"sl-rozaj-biske", true}, {"x-private", true}, {"en-a-bbb-x-a", true}, {"i-klingon", true},
      {"zh-yue-HK", true}, {"es-419", true},      {"tlh", true},           {"en-GB-oed", true},
      {"", false},         {"e", false},          {"en-", false},          {"en--us", false},
      {"toolongtag", false}, {"en-a", false},     {"en-x", false},         {"123", false},
      {"en_US", false},    {"en-US-a", false},    {"en-abcdefghi", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    EXPECT_EQ(is_well_formed_language_tag(c.tag), c.ok);
  }
}

TEST(RdfValidate, BlankLabels) {
  for (const char* ok : {"b1", "1a", "a.b", "_x", "a-b", "\xc3\xa9t\xc3\xa9"}) {
    SCOPED_TRACE(ok);
    EXPECT_TRUE(check_blank_label(ok).ok());
  }
  for (const char* bad : {"", "a.", ".a", "a b", "-a", "a:b", "a/b"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(check_blank_label(bad).ok());
  }
}

TEST(RdfTerm, TextForms) {
  auto iri = RdfTerm::iri_unchecked("http://ex/s");
  auto p = RdfTerm::iri_unchecked("http://ex/p");
  struct Case {
    RdfTerm term;
    const char* text;
  } cases[] = {
      {iri, "<http://ex/s>"},
      {RdfTerm::blank_unchecked("b0"), "_:b0"},
      {RdfTerm::simple_literal("a\"b\\c\n\t\r\b\f"), "\"a\\\"b\\\\c\\n\\t\\r\\b\\f\""},
      {RdfTerm::simple_literal(std::string("\x00\x1f\x7f", 3)), "\"\\u0000\\u001F\\u007F\""},
      {RdfTerm::simple_literal("\xef\xbf\xbe\xef\xbf\xbf\xc3\xa9"), "\"\\uFFFE\\uFFFF\xc3\xa9\""},
      {*RdfTerm::lang_literal("chat", "FR-be"), "\"chat\"@fr-be"},
      {*RdfTerm::dir_lang_literal("x", "ar", Direction::Rtl), "\"x\"@ar--rtl"},
      {RdfTerm::typed_unchecked("42", std::string(vocab::kXsdInteger)),
       "\"42\"^^<http://www.w3.org/2001/XMLSchema#integer>"},
      {RdfTerm::typed_unchecked("s", std::string(vocab::kXsdString)), "\"s\""},
      {RdfTerm::triple_term({iri, p, RdfTerm::simple_literal("o")}), "<<( <http://ex/s> <http://ex/p> \"o\" )>>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(term_text(c.term), c.text);
  }
  RdfTriple t{iri, p, iri};
  EXPECT_EQ(quad_text({t, {}}), triple_text(t));
  EXPECT_EQ(quad_text({t, {RdfTerm::iri_unchecked("http://ex/g")}}), triple_text(t) + " <http://ex/g>");
  EXPECT_EQ(graph_name_text({}), "DEFAULT");
  EXPECT_EQ(graph_name_text({RdfTerm::blank_unchecked("g")}), "_:g");
}

TEST(RdfTerm, ConstructorsValidate) {
  EXPECT_FALSE(RdfTerm::iri("relative").ok());
  EXPECT_FALSE(RdfTerm::blank("a.").ok());
  EXPECT_FALSE(RdfTerm::lang_literal("v", "not a tag").has_value());
  EXPECT_FALSE(RdfTerm::typed_literal("v", "int").ok());
  auto typed = RdfTerm::typed_literal("v", std::string(vocab::kXsdString));
  ASSERT_TRUE(typed.ok());
  EXPECT_EQ(*typed, RdfTerm::simple_literal("v"));
  // Structural equality, triple terms compared by content.
  auto s = RdfTerm::iri_unchecked("http://ex/s");
  auto a = RdfTerm::triple_term({s, s, s});
  auto b = RdfTerm::triple_term({s, s, s});
  EXPECT_EQ(a, b);
  EXPECT_NE(*RdfTerm::lang_literal("v", "en"), *RdfTerm::dir_lang_literal("v", "en", Direction::Ltr));
  EXPECT_NE(*RdfTerm::dir_lang_literal("v", "en", Direction::Rtl), *RdfTerm::dir_lang_literal("v", "en", Direction::Ltr));
}

TEST(RdfTerm, NodeIdToTerm) {
  struct Case {
    const char* id;
    const char* text;  // term text, or the error text
    bool ok;
  } cases[] = {
      {"<http://ex/a>", "<http://ex/a>", true},
      {"_:b1", "_:b1", true},
      {"<>", "bad iri : empty IRI is not absolute", false},
      {"_:", "bad bnode : blank node label is empty", false},
      {"<", "node id is not a term: <", false},
      {"<http://ex/a", "node id is not a term: <http://ex/a", false},
      {"", "node id is not a term: ", false},
      {"word", "node id is not a term: word", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = node_id_to_term(c.id);
    ASSERT_EQ(r.ok(), c.ok);
    EXPECT_EQ(r.ok() ? term_text(*r) : r.message(), c.text);
  }
  auto doubled = node_id_to_term("<<http://ex/a>>");
  ASSERT_FALSE(doubled.ok());
  EXPECT_EQ(doubled.message().rfind("bad iri <http://ex/a>: ", 0), 0u) << doubled.message();
  EXPECT_EQ(term_to_node_id(RdfTerm::iri_unchecked("http://ex/a")), "<http://ex/a>");
  EXPECT_EQ(term_to_node_id(RdfTerm::blank_unchecked("x")), "_:x");
  EXPECT_FALSE(term_to_node_id(RdfTerm::simple_literal("x")).has_value());
}

Value obj(std::initializer_list<std::pair<const std::string, Value>> kv) { return Value(Object(kv)); }

TEST(RdfTerm, LiteralPropertyForm) {
  const std::string xsd_string(vocab::kXsdString);
  struct Case {
    const char* name;
    Value value;
    std::optional<std::string> text;  // term text of the literal read back
  } cases[] = {
      {"mixed-case tag", obj({{"value", "v"}, {"lang", "EN-gb"}}), "\"v\"@en-gb"},
      {"bad tag", obj({{"value", "v"}, {"lang", "not a tag"}}), std::nullopt},
      {"numeric lang ignored", obj({{"value", "v"}, {"lang", Value::u64(3)}, {"datatype", xsd_string}}), "\"v\""},
      {"xsd:string", obj({{"value", "v"}, {"datatype", xsd_string}}), "\"v\""},
      {"value only", obj({{"value", "v"}}), "\"v\""},
      {"typed", obj({{"value", "5"}, {"datatype", "http://ex/t"}}), "\"5\"^^<http://ex/t>"},
      {"relative datatype", obj({{"value", "5"}, {"datatype", "t"}}), std::nullopt},
      {"number value", obj({{"value", Value::u64(5)}}), std::nullopt},
      {"plain string", Value("v"), std::nullopt},
      {"null", Value(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = json_object_to_literal(c.value);
    ASSERT_EQ(l.has_value(), c.text.has_value());
    if (l) EXPECT_EQ(term_text(*l), *c.text);
  }
  auto dir = *RdfTerm::dir_lang_literal("x", "en", Direction::Ltr);
  Value form = literal_to_json_object(dir);
  EXPECT_EQ(form, obj({{"datatype", std::string(vocab::kRdfDirLangString)}, {"lang", "en"}, {"value", "x"}}));
  EXPECT_EQ(*json_object_to_literal(form), *RdfTerm::lang_literal("x", "en"));
  EXPECT_EQ(literal_to_json_object(RdfTerm::simple_literal("s")), obj({{"datatype", xsd_string}, {"value", "s"}}));
}

TEST(RdfTerm, InternerAndPairMap) {
  TermInterner in;
  EXPECT_EQ(intern_term_string(in, "a"), 0u);
  EXPECT_EQ(intern_term_string(in, "b"), 1u);
  EXPECT_EQ(intern_term_string(in, "a"), 0u);
  EXPECT_EQ(in.texts, (std::vector<std::string>{"a", "b"}));

  PairMap<int> m;
  m[{"s", "p"}] = {7, 8};
  m[{"s", "q"}] = {};
  ASSERT_NE(pair_map_get(m, "s", "p"), nullptr);
  EXPECT_EQ(*pair_map_get(m, "s", "p"), 7);
  EXPECT_EQ(pair_map_get(m, "s", "q"), nullptr);
  EXPECT_EQ(pair_map_get(m, "t", "p"), nullptr);
}

TEST(RdfTerm, RejectionText) {
  EXPECT_EQ(rejection_text({"too many", std::nullopt, {}}), "write rejected for graph (default): too many");
  EXPECT_EQ(rejection_text({"shape", "g1", {}}), "write rejected for graph g1: shape");
}

}  // namespace
}  // namespace ov::rdf
