#include <gtest/gtest.h>

#include "ov/plan/uql.hpp"

using namespace ov::plan;

namespace {

// The plan's debug text, or "ERR@offset message".
std::string parse_text(std::string_view q) {
  auto r = parse_uql(q);
  if (auto* e = std::get_if<UqlParseError>(&r)) return "ERR@" + std::to_string(e->offset) + " " + e->message;
  return plan_debug_text(std::get<Plan>(r));
}

std::string lex_kinds(std::string_view q) {
  auto r = lex_uql(q);
  if (r.error) return "ERR@" + std::to_string(r.error->offset) + " " + r.error->message;
  std::string s;
  for (auto& t : r.tokens) s += uql_token_name(t) + " ";
  return s;
}

}  // namespace

TEST(UqlLexer, Tokens) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"a=='x'", "`a` `=` string \"x\" "},
      {"'it''s'", "string \"it's\" "},
      {"'a\\'", "string \"a\\\" "},
      {"\"q\"\"x\\\"y\\\\z\\n\"", "string \"q\"x\"y\\z\\n\" "},
      {"'héllo'", "string \"héllo\" "},
      {"<urn:x:y>", "IRI `<urn:x:y>` "},
      {"<a b:c>", "`<` `a` `b` `:` `c` `>` "},
      {"<abc>", "`<` `abc` `>` "},
      {"x <5", "`x` `<` number `5` "},
      {"1..3", "number `1` `..` number `3` "},
      {".5 5. 1.2.3", "number `0.5` number `5` number `1.2` number `0.3` "},
      {"-2 1e5", "`-` number `2` number `1` `e5` "},
      {"-> |> @ ~ [ ] { } ( ) , :", "`->` `|>` `@` `~` `[` `]` `{` `}` `(` `)` `,` `:` "},
      {"a\tb", "`a` `b` "},
      {"a | b", "ERR@2 unexpected character `|`"},
      {"a\vb", "ERR@1 unexpected character `\v`"},
      {"a é", "ERR@2 unexpected character `é`"},
      {"x . y", "ERR@2 unexpected character `.`"},
      {"MATCH 'abc", "ERR@6 unterminated string literal"},
  };
  for (auto& c : cases) EXPECT_EQ(lex_kinds(c.in), c.want) << c.in;
  // Lexer errors win over parser errors.
  EXPECT_EQ(parse_text("LIMIT 'x"), "ERR@6 unterminated string literal");
}

TEST(UqlParser, Plans) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"MATCH (:Person)", "Plan { ops: [Scan { label: \"Person\" }] }"},
      {"match (Person)", "Plan { ops: [Scan { label: \"Person\" }] }"},
      {"MATCH (:Doc) WHERE year > 2020 AND lang = 'en'",
       "Plan { ops: [Scan { label: \"Doc\" }, Filter { preds: [GtNum { prop: \"year\", n: 2020.0 }, "
       "Eq { prop: \"lang\", value: \"en\" }] }] }"},
      {"MATCH (:A) WHERE lang = 42 AND x == 1.5 AND y < 3",
       "Plan { ops: [Scan { label: \"A\" }, Filter { preds: [Eq { prop: \"lang\", value: \"42\" }, "
       "Eq { prop: \"x\", value: \"1.5\" }, LtNum { prop: \"y\", n: 3.0 }] }] }"},
      {"MATCH (:Doc) WHERE year > 2020 |> RANK BY ~'cats' |> LIMIT 5",
       "Plan { ops: [Scan { label: \"Doc\" }, Filter { preds: [GtNum { prop: \"year\", n: 2020.0 }] }, "
       "RankEmbed { text: \"cats\" }, Limit { k: 5 }] }"},
      {"MATCH (:A) |> FUSE [RANK BY ~\"a\"] [TEXT \"b\" |> LIMIT 5]",
       "Plan { ops: [Scan { label: \"A\" }, FuseRrf { branches: [[RankEmbed { text: \"a\" }], "
       "[RankText { query: \"b\" }, Limit { k: 5 }]], k: 0.0 }] }"},
      {"MATCH (:A) |> LIMIT 0", "Plan { ops: [Scan { label: \"A\" }, Limit { k: 0 }] }"},
      {"MATCH (:A) |> LIMIT 1e", "ERR@21 unexpected trailing tokens after the query, found `e`"},
      {"MATCH (:A) |> TRAVERSE KNOWS",
       "Plan { ops: [Scan { label: \"A\" }, Traverse { rel: \"KNOWS\", min: 1, max: 1 }] }"},
      {"MATCH (:A) |> TRAVERSE -[:KNOWS]-> {1..3}",
       "Plan { ops: [Scan { label: \"A\" }, Traverse { rel: \"KNOWS\", min: 1, max: 3 }] }"},
      {"MATCH (:A) |> TRAVERSE KNOWS {1,3}",
       "Plan { ops: [Scan { label: \"A\" }, Traverse { rel: \"KNOWS\", min: 1, max: 3 }] }"},
      {"MATCH (:A) |> TRAVERSE KNOWS {2}",
       "Plan { ops: [Scan { label: \"A\" }, Traverse { rel: \"KNOWS\", min: 2, max: 2 }] }"},
      {"MATCH (:A) |> TRAVERSE KNOWS {0..99999999999999999999999}",
       "Plan { ops: [Scan { label: \"A\" }, Traverse { rel: \"KNOWS\", min: 0, max: 18446744073709551615 }] }"},
      {"MATCH (:A) |> RANK BY ~[0.5, -1, 2]",
       "Plan { ops: [Scan { label: \"A\" }, Rank { query: [0.5, -1.0, 2.0] }] }"},
      {"MATCH (:A) |> RANK BY ~[]", "Plan { ops: [Scan { label: \"A\" }, Rank { query: [] }] }"},
      {"MATCH (:A) |> AS OF TX @100",
       "Plan { ops: [Scan { label: \"A\" }, AsOf { ts: 100.0, axis: Transaction }] }"},
      {"MATCH (:A) |> AS OF @100.5", "Plan { ops: [Scan { label: \"A\" }, AsOf { ts: 100.5, axis: Valid }] }"},
      {"MATCH (:A) |> VALID AS OF @5", "Plan { ops: [Scan { label: \"A\" }, AsOf { ts: 5.0, axis: Valid }] }"},
      {"MATCH (:A) |> BELIEF AS OF @5", "Plan { ops: [Scan { label: \"A\" }, BeliefAsOf { ts: 5.0 }] }"},
      {"MATCH (:A) |> WINDOW 2 h avg",
       "Plan { ops: [Scan { label: \"A\" }, WindowAgg { secs: 7200.0, agg: \"mean\" }] }"},
      {"MATCH (:A) |> WINDOW 10", "Plan { ops: [Scan { label: \"A\" }, Window { secs: 10.0 }] }"},
      {"MATCH (:A) |> WINDOW 5 min", "Plan { ops: [Scan { label: \"A\" }, Window { secs: 300.0 }] }"},
      {"MATCH (:A) |> WINDOW 5 min min",
       "Plan { ops: [Scan { label: \"A\" }, WindowAgg { secs: 300.0, agg: \"min\" }] }"},
      {"MATCH (:A) |> WINDOW 5 max", "Plan { ops: [Scan { label: \"A\" }, WindowAgg { secs: 5.0, agg: \"max\" }] }"},
      {"MATCH (:A) |> REASON <urn:ex:Person>",
       "Plan { ops: [Scan { label: \"A\" }, Reason { target_class: \"<urn:ex:Person>\", ontology: \"\" }] }"},
      {"MATCH (:A) |> REASON \"Person\"",
       "Plan { ops: [Scan { label: \"A\" }, Reason { target_class: \"Person\", ontology: \"\" }] }"},
      {"MATCH (:A) |> RERANK MMR 0.7 10", "Plan { ops: [Scan { label: \"A\" }, RankMmr { lambda: 0.7, k: 10 }] }"},
      {"MATCH (:A) |> RERANK NODE_DISTANCE FROM c1",
       "Plan { ops: [Scan { label: \"A\" }, RankNodeDistance { center: \"c1\" }] }"},
      {"MATCH (:A) |> RERANK MENTIONS |> CONFIDENCE",
       "Plan { ops: [Scan { label: \"A\" }, RankMentions, ConfidenceOp] }"},
      {"MATCH (:A) |> EXPLAIN BELIEF \"doc 7\" |> EVIDENCE FOR c |> CONTRADICTS n |> SUPPORTED BY s "
       "|> SOURCE RELIABILITY r |> FOREIGN \"f\"",
       "Plan { ops: [Scan { label: \"A\" }, ExplainBelief { node_id: \"doc 7\" }, EvidenceFor { claim_id: \"c\" }, "
       "Contradicts { node_id: \"n\" }, SupportedBy { node_id: \"s\" }, SourceReliability { source_id: \"r\" }, "
       "Foreign { name: \"f\" }] }"},
  };
  for (auto& c : cases) EXPECT_EQ(parse_text(c.in), c.want) << c.in;
}

TEST(UqlParser, Errors) {
  const std::string stage_msg =
      "expected a pipeline stage (`TRAVERSE`, `RANK`, `TEXT`, `FUSE`, `LIMIT`, `WHERE`, `AS OF`, `WINDOW`, "
      "`FOREIGN`, `REASON`, `EVIDENCE FOR`, `CONTRADICTS`, `SUPPORTED BY`, `BELIEF AS OF`, `VALID AS OF`, "
      "`SOURCE RELIABILITY`, `CONFIDENCE`, or `EXPLAIN BELIEF`)";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "ERR@0 expected keyword `MATCH`, found end of input"},
      {"MATCH (1)", "ERR@7 expected a node label, found number `1`"},
      {"MATCH (p:Person)", "ERR@8 expected `)` to close the MATCH pattern, found `:`"},
      {"MATCH (:A) LIMIT 3", "ERR@11 unexpected trailing tokens after the query, found `LIMIT`"},
      {"MATCH (:A) |> LIMIT 2.5", "ERR@20 a `LIMIT` count must be a non-negative integer"},
      {"MATCH (:A) |> TRAVERSE KNOWS {3..1}", "ERR@35 hop range max must be ≥ min, found end of input"},
      {"MATCH (:A) |> RANK BY ~cats",
       "ERR@23 a bare-ident embedding handle (`RANK BY ~handle`) is a reserved forward seam (no by-name "
       "embedding registry yet) — use a quoted query `RANK BY ~\"text\"` (server-side embedded) or an inline "
       "literal vector `RANK BY ~[…]`"},
      {"MATCH (:A) |> RANK BY ~[1,]", "ERR@26 expected a vector component, found `]`"},
      {"MATCH (:A) |> FUSE LIMIT 5",
       "ERR@19 expected at least one `[branch]` after FUSE (`FUSE [RANK BY ~[…]] [TEXT \"q\"]`), found `LIMIT`"},
      {"MATCH (:A) |> WINDOW 10 ms", "ERR@24 unexpected trailing tokens after the query, found `ms`"},
      {"MATCH (:A) |> RERANK",
       "ERR@20 expected `NODE_DISTANCE FROM <id>`, `MENTIONS`, or `MMR <lambda> <k>` after RERANK, found end of input"},
      {"MATCH (:A) |>", "ERR@13 " + stage_msg + ", found end of input"},
      {"MATCH (:A) |> MATCH", "ERR@14 " + stage_msg + ", found `MATCH`"},
      {"MATCH (:A) WHERE x > -1", "ERR@21 expected a numeric value after `>`, found `-`"},
      {"MATCH (:A) WHERE x", "ERR@18 expected a comparison `>`, `<`, or `=`, found end of input"},
      {"MATCH (:A) WHERE x = (", "ERR@21 expected a value after `=`, found `(`"},
      {"MATCH (:A) |> TEXT cats", "ERR@19 expected a quoted query (`TEXT \"<q>\"`), found `cats`"},
      {"MATCH (:A) |> AS OF TX 5",
       "ERR@23 expected `@` before the AS-OF timestamp (`AS OF [TX] @<ts>`), found number `5`"},
  };
  for (auto& c : cases) EXPECT_EQ(parse_text(c.in), c.want) << c.in;
}

TEST(UqlParser, Rendering) {
  auto r = parse_uql("MATCH (:A) LIMIT 3");
  auto& e = std::get<UqlParseError>(r);
  EXPECT_EQ(format_uql_parse_error(e, "MATCH (:A) LIMIT 3"),
            "UQL parse error: unexpected trailing tokens after the query, found `LIMIT`\n"
            "  MATCH (:A) LIMIT 3\n"
            "             ^");
  auto r2 = parse_uql("");
  EXPECT_EQ(format_uql_parse_error(std::get<UqlParseError>(r2), ""),
            "UQL parse error: expected keyword `MATCH`, found end of input\n  \n  ^");
  EXPECT_EQ(format_uql_parse_error({"m", 99}, "ab"), "UQL parse error: m\n  ab\n    ^");
}

TEST(UqlParser, DeepFuseIsBounded) {
  std::string q = "MATCH (:A) |> ";
  for (int i = 0; i < 5000; ++i) q += "FUSE [";
  auto r = parse_uql(q);
  ASSERT_TRUE(std::holds_alternative<UqlParseError>(r));
}
