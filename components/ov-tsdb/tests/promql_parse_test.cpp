#include <gtest/gtest.h>

#include "ov/tsdb/promql.hpp"

using namespace ov::tsdb;

namespace {

const char* binop(BinOp op) {
  static const char* const t[] = {"+", "-", "*", "/", "%", "^", "==", "!=", ">", "<", ">=", "<=", "and", "or", "unless"};
  return t[static_cast<int>(op)];
}

// Compact tree form for comparisons.
std::string show(const PromqlExpr& e) {
  using K = PromqlExpr::Kind;
  std::string out;
  auto list = [](const std::vector<std::string>& v) {
    std::string s;
    for (auto& x : v) s += (s.empty() ? "" : ",") + x;
    return s;
  };
  auto sel = [&]() {
    std::string s = "{";
    for (std::size_t i = 0; i < e.matchers.size(); ++i) {
      const auto& m = e.matchers[i];
      static const char* const ops[] = {"=", "!=", "=~", "!~"};
      s += (i ? "," : "") + m.name + ops[static_cast<int>(m.op)] + m.value;
    }
    s += "}";
    if (e.kind == K::MatrixSelector) s += "[" + std::to_string(e.range_ns) + "]";
    if (e.offset_ns) s += "@-" + std::to_string(e.offset_ns);
    return s;
  };
  switch (e.kind) {
    case K::NumberLiteral: {
      std::string n = std::to_string(e.number);
      n.erase(n.find_last_not_of('0') + 1);
      if (n.back() == '.') n.pop_back();
      return n;
    }
    case K::StringLiteral: return "'" + e.text + "'";
    case K::VectorSelector:
    case K::MatrixSelector: return sel();
    case K::Call: {
      out = e.text + "(";
      for (std::size_t i = 0; i < e.args.size(); ++i) out += (i ? ", " : "") + show(e.args[i]);
      return out + ")";
    }
    case K::Aggregate: {
      static const char* const names[] = {"sum", "avg", "min", "max", "count", "stddev", "stdvar",
                                          "topk", "bottomk", "quantile", "count_values"};
      out = std::string(names[static_cast<int>(e.agg)]) + (e.by ? " by(" : " without(") + list(e.grouping) + ")(";
      if (e.param) out += show(*e.param) + ", ";
      return out + show(*e.expr) + ")";
    }
    case K::Binary: {
      out = "(" + show(*e.lhs) + " " + binop(e.op);
      if (e.return_bool) out += " bool";
      if (e.matching) out += std::string(e.matching->on ? " on(" : " ignoring(") + list(e.matching->labels) + ")";
      return out + " " + show(*e.rhs) + ")";
    }
    case K::Neg: return "-" + show(*e.expr);
  }
  return "?";
}

std::string parsed(const std::string& q) {
  auto r = parse_promql(q);
  return r.ok() ? show(*r) : "ERR " + r.message();
}

}  // namespace

TEST(PromqlLexer, TokensAndDurations) {
  auto toks = lex_promql("1h30m 1y 5e3 .5 5ms 5mss 1min 'a\\qb' \"it's\" x:y_1").value();
  std::vector<std::string> got;
  for (auto& t : toks) got.push_back(token_display(t));
  EXPECT_EQ(got, (std::vector<std::string>{"Duration(5400000000000)", "Duration(31536000000000000)", "Number(5000.0)",
                                           "Number(0.5)", "Duration(5000000)", "Duration(5000000)", "Ident(\"s\")",
                                           "Duration(60000000000)", "Ident(\"in\")", "Str(\"aqb\")",
                                           "Str(\"it's\")", "Ident(\"x:y_1\")"}));
  struct Num {
    double v;
    const char* want;
  };
  const Num nums[] = {{300, "Number(300.0)"}, {1e16, "Number(1e16)"}, {1.5e-5, "Number(1.5e-5)"},
                      {0.0001, "Number(0.0001)"}, {123.25, "Number(123.25)"}};
  for (auto& n : nums) {
    PromqlToken t;
    t.kind = TokenKind::Number;
    t.number = n.v;
    EXPECT_EQ(token_display(t), n.want);
  }
  PromqlToken s;
  s.kind = TokenKind::Str;
  s.text = "q\"\\\t\x01";
  EXPECT_EQ(token_display(s), "Str(\"q\\\"\\\\\\t\\u{1}\")");
}

TEST(PromqlParser, ErrorTable) {
  struct Case {
    const char* query;
    const char* want;
  };
  const Case cases[] = {
      {"", "unexpected token None at atom position"},
      {"   ", "unexpected token None at atom position"},
      {".", "unexpected character '.' at offset 0"},
      {"up @ 5", "unexpected character '@' at offset 3"},
      {"a # c", "unexpected character '#' at offset 2"},
      {"a !b", "unexpected character '!' at offset 2"},
      {"'abc", "unterminated string literal"},
      {"'abc\\", "unterminated escape in string literal"},
      {"1.2.3", "invalid number '1.2.3'"},
      {"1e+", "invalid number '1e+'"},
      {"1h30", "invalid duration unit 'None'"},
      {"1h30x", "invalid duration unit 'Some('x')'"},
      {"99999999999999999999s", "invalid duration magnitude"},
      {"1.5h", "trailing tokens after expression (at token 1)"},
      {"1m", "unexpected token Some(Duration(60000000000)) at atom position"},
      {"(1", "expected RParen at token 2"},
      {"(1 + 2", "expected RParen at token 4"},
      {"topk(x)", "expected Comma at token 3"},
      {"count", "expected LParen at token 1"},
      {"sum by (a,) (x)", "expected label name, got Some(RParen)"},
      {"x{a='b',}", "expected label name in matcher, got Some(RBrace)"},
      {"x{'a'='b'}", "expected label name in matcher, got Some(Str(\"a\"))"},
      {"x{a}", "expected match operator, got Some(RBrace)"},
      {"x{a=b}", "expected string in matcher, got Some(Ident(\"b\"))"},
      {"x{a='b'", "expected RBrace at token 5"},
      {"x{a=~'('}", "unbalanced '(' in regex"},
      {"{}", "selector requires a metric name or at least one matcher"},
      {"{ }", "selector requires a metric name or at least one matcher"},
      {"x[300]", "expected duration in range selector, got Some(Number(300.0))"},
      {"x[5m:1m]", "expected RBracket at token 3"},
      {"x offset -5m", "expected duration after offset, got Some(Minus)"},
      {"x offset 1h [5m]", "trailing tokens after expression (at token 3)"},
      {"a + on(b) group_left c", "group_left/group_right (many-to-one) not yet supported (OV-172 follow-up)"},
      {"a + group_left c", "trailing tokens after expression (at token 3)"},
      {"a + bool b", "trailing tokens after expression (at token 3)"},
      {"f(a,)", "unexpected token Some(RParen) at atom position"},
      {"a = b", "trailing tokens after expression (at token 1)"},
      {"sum(x)[5m]", "trailing tokens after expression (at token 4)"},
      {"a + on(b c", "expected RParen at token 5"},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.query), std::string("ERR ") + c.want) << c.query;
}

TEST(PromqlParser, TreeShapes) {
  struct Case {
    const char* query;
    const char* want;
  };
  const Case cases[] = {
      {"up", "{__name__=up}"},
      {"up{}", "{__name__=up}"},
      {"{job=~'a.*', x!=\"y\"}", "{job=~a.*,x!=y}"},
      {"x[5m] offset 1h", "{__name__=x}[300000000000]@-3600000000000"},
      {"a or b and c", "({__name__=a} or ({__name__=b} and {__name__=c}))"},
      {"a - b - c", "(({__name__=a} - {__name__=b}) - {__name__=c})"},
      {"2 ^ 3 ^ 2", "(2 ^ (3 ^ 2))"},
      {"-2^2", "(-2 ^ 2)"},
      {"-a*b", "(-{__name__=a} * {__name__=b})"},
      {"+-+1", "-1"},
      {"a == bool b", "({__name__=a} == bool {__name__=b})"},
      {"a > bool on(x, y) b", "({__name__=a} > bool on(x,y) {__name__=b})"},
      {"a + ignoring() b", "({__name__=a} + ignoring() {__name__=b})"},
      {"sum(x)", "sum by()({__name__=x})"},
      {"sum without () (x)", "sum without()({__name__=x})"},
      {"sum by (a) (x)", "sum by(a)({__name__=x})"},
      {"sum (x) by (a)", "sum by(a)({__name__=x})"},
      {"topk(3, x)", "topk by()(3, {__name__=x})"},
      {"count_values('v', x)", "count_values by()('v', {__name__=x})"},
      {"SUM(x)", "SUM({__name__=x})"},
      {"rate(x[5m])", "rate({__name__=x}[300000000000])"},
      {"time()", "time()"},
      {"Inf + NaN", "({__name__=Inf} + {__name__=NaN})"},
      {"(x)", "{__name__=x}"},
      {"5x", "ERR trailing tokens after expression (at token 1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.query), c.want) << c.query;
  EXPECT_EQ(parse_promql("0x10").message(), "trailing tokens after expression (at token 1)");
}

TEST(PromqlParser, DeepNestingIsRefusedNotOverflowed) {
  for (const std::string& q : {std::string(100000, '(') + "1" + std::string(100000, ')'), std::string(100000, '-') + "1",
                               [] {
                                 std::string s = "1";
                                 for (int i = 0; i < 100000; ++i) s += "+1";
                                 return s;
                               }(),
                               [] {
                                 std::string s = "1";
                                 for (int i = 0; i < 100000; ++i) s += "^1";
                                 return s;
                               }()}) {
    auto r = parse_promql(q);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.message().find("nests too deeply"), std::string::npos);
  }
  EXPECT_TRUE(parse_promql(std::string(50, '(') + "1" + std::string(50, ')')).ok());
}

TEST(PromqlParser, MatcherTest) {
  auto m = [](const char* q) { return std::move(parse_promql(q).value().matchers); };
  LabelSet l = {{"__name__", "up"}, {"job", "api"}, {"empty", ""}};
  struct Case {
    const char* q;
    bool want;
  };
  const Case cases[] = {
      {"up", true},          {"{job='api'}", true},        {"{job!='api'}", false},
      {"{job=~'a.*'}", true}, {"{job=~'a'}", false},        {"{job!~'a'}", true},
      {"{missing=~'.*'}", true}, {"{missing=~''}", true},   {"{missing!~'.+'}", true},
      {"{empty!~'.+'}", true}, {"{job!~'.+'}", false},      {"{missing=''}", true},
  };
  for (const auto& c : cases) {
    bool all = true;
    for (auto& x : m(c.q)) all = all && label_matcher_matches(x, l).value();
    EXPECT_EQ(all, c.want) << c.q;
  }
}
