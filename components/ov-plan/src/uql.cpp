#include "ov/plan/uql.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "ov/util/float_text.hpp"

namespace ov::plan {

std::string plain_decimal(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  if (v == 0) return "0";
  auto d = ov::util::shortest_digits(v);
  std::string out = d.negative ? "-" : "";
  const int len = static_cast<int>(d.digits.size());
  if (d.exponent <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.exponent), '0');
    out += d.digits;
  } else if (d.exponent >= len) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.exponent - len), '0');
  } else {
    out += d.digits.substr(0, static_cast<std::size_t>(d.exponent));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(d.exponent));
  }
  return out;
}

bool UqlToken::same_as(const UqlToken& o) const {
  if (kind != o.kind) return false;
  switch (kind) {
    case UqlTokenKind::Ident:
    case UqlTokenKind::String:
    case UqlTokenKind::Iri: return text == o.text;
    case UqlTokenKind::Number: return number == o.number;
    default: return true;
  }
}

std::string uql_token_name(const UqlToken& t) {
  switch (t.kind) {
    case UqlTokenKind::Ident: return "`" + t.text + "`";
    case UqlTokenKind::Number: return "number `" + plain_decimal(t.number) + "`";
    case UqlTokenKind::String: return "string \"" + t.text + "\"";
    case UqlTokenKind::Iri: return "IRI `" + t.text + "`";
    case UqlTokenKind::Pipe: return "`|>`";
    case UqlTokenKind::LParen: return "`(`";
    case UqlTokenKind::RParen: return "`)`";
    case UqlTokenKind::LBrace: return "`{`";
    case UqlTokenKind::RBrace: return "`}`";
    case UqlTokenKind::Colon: return "`:`";
    case UqlTokenKind::Comma: return "`,`";
    case UqlTokenKind::Gt: return "`>`";
    case UqlTokenKind::Lt: return "`<`";
    case UqlTokenKind::Eq: return "`=`";
    case UqlTokenKind::Range: return "`..`";
    case UqlTokenKind::Arrow: return "`->`";
    case UqlTokenKind::Minus: return "`-`";
    case UqlTokenKind::LBracket: return "`[`";
    case UqlTokenKind::RBracket: return "`]`";
    case UqlTokenKind::Tilde: return "`~`";
    case UqlTokenKind::At: return "`@`";
  }
  return "?";
}

namespace {

bool is_ws(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

// The whole UTF-8 character starting at i (one byte when malformed).
std::string char_at(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
  if (i + n > s.size()) n = 1;
  for (std::size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) n = 1;
  return std::string(s.substr(i, n));
}

}  // namespace

UqlLexResult lex_uql(std::string_view s) {
  UqlLexResult out;
  auto& toks = out.tokens;
  std::size_t i = 0;
  const std::size_t n = s.size();
  auto punct = [&](UqlTokenKind k, std::size_t len) {
    UqlToken t;
    t.kind = k;
    t.start = i;
    t.end = i + len;
    toks.push_back(std::move(t));
    i += len;
  };
  while (i < n) {
    char c = s[i];
    if (is_ws(c)) { ++i; continue; }
    if (c == '"' || c == '\'') {
      const char q = c;
      std::size_t j = i + 1;
      std::string text;
      bool closed = false;
      while (j < n) {
        char d = s[j];
        if (d == q) {
          if (j + 1 < n && s[j + 1] == q) { text += q; j += 2; continue; }
          closed = true;
          ++j;
          break;
        }
        if (q == '"' && d == '\\' && j + 1 < n && (s[j + 1] == '\\' || s[j + 1] == '"')) {
          text += s[j + 1];
          j += 2;
          continue;
        }
        text += d;
        ++j;
      }
      if (!closed) {
        out.error = UqlParseError{"unterminated string literal", i};
        return out;
      }
      UqlToken t;
      t.kind = UqlTokenKind::String;
      t.text = std::move(text);
      t.start = i;
      t.end = j;
      toks.push_back(std::move(t));
      i = j;
      continue;
    }
    switch (c) {
      case '(': punct(UqlTokenKind::LParen, 1); continue;
      case ')': punct(UqlTokenKind::RParen, 1); continue;
      case '{': punct(UqlTokenKind::LBrace, 1); continue;
      case '}': punct(UqlTokenKind::RBrace, 1); continue;
      case ':': punct(UqlTokenKind::Colon, 1); continue;
      case ',': punct(UqlTokenKind::Comma, 1); continue;
      case '>': punct(UqlTokenKind::Gt, 1); continue;
      case '[': punct(UqlTokenKind::LBracket, 1); continue;
      case ']': punct(UqlTokenKind::RBracket, 1); continue;
      case '~': punct(UqlTokenKind::Tilde, 1); continue;
      case '@': punct(UqlTokenKind::At, 1); continue;
      case '=': punct(UqlTokenKind::Eq, (i + 1 < n && s[i + 1] == '=') ? 2 : 1); continue;
      case '-': punct((i + 1 < n && s[i + 1] == '>') ? UqlTokenKind::Arrow : UqlTokenKind::Minus,
                      (i + 1 < n && s[i + 1] == '>') ? 2 : 1);
        continue;
      case '|':
        if (i + 1 < n && s[i + 1] == '>') { punct(UqlTokenKind::Pipe, 2); continue; }
        out.error = UqlParseError{"unexpected character `|`", i};
        return out;
      default: break;
    }
    if (c == '.' && i + 1 < n && s[i + 1] == '.') { punct(UqlTokenKind::Range, 2); continue; }
    if (c == '<') {
      std::size_t j = i + 1;
      bool colon = false;
      while (j < n && s[j] != '>' && !is_ws(s[j])) {
        if (s[j] == ':') colon = true;
        ++j;
      }
      if (j < n && s[j] == '>' && colon) {
        UqlToken t;
        t.kind = UqlTokenKind::Iri;
        t.text = std::string(s.substr(i, j + 1 - i));
        t.start = i;
        t.end = j + 1;
        toks.push_back(std::move(t));
        i = j + 1;
      } else {
        punct(UqlTokenKind::Lt, 1);
      }
      continue;
    }
    if (is_digit(c) || (c == '.' && i + 1 < n && is_digit(s[i + 1]))) {
      std::size_t j = i;
      bool dot = false;
      while (j < n) {
        if (is_digit(s[j])) { ++j; continue; }
        if (s[j] == '.' && !dot && !(j + 1 < n && s[j + 1] == '.')) { dot = true; ++j; continue; }
        break;
      }
      std::string run(s.substr(i, j - i));
      char* endp = nullptr;
      double v = std::strtod(run.c_str(), &endp);
      if (endp != run.c_str() + run.size()) {
        out.error = UqlParseError{"invalid number `" + run + "`", i};
        return out;
      }
      UqlToken t;
      t.kind = UqlTokenKind::Number;
      t.number = v;
      t.start = i;
      t.end = j;
      toks.push_back(std::move(t));
      i = j;
      continue;
    }
    if (is_alpha(c)) {
      std::size_t j = i + 1;
      while (j < n && (is_alpha(s[j]) || is_digit(s[j]))) ++j;
      UqlToken t;
      t.kind = UqlTokenKind::Ident;
      t.text = std::string(s.substr(i, j - i));
      t.start = i;
      t.end = j;
      toks.push_back(std::move(t));
      i = j;
      continue;
    }
    out.error = UqlParseError{"unexpected character `" + char_at(s, i) + "`", i};
    return out;
  }
  return out;
}

namespace {

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string r(s);
  for (auto& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return r;
}

// Failures travel as exceptions inside the parser only; parse_uql turns
// them back into values.
struct Fail {
  UqlParseError e;
};

class Parser {
 public:
  Parser(const std::vector<UqlToken>& t, std::size_t len) : toks_(t), len_(len) {}

  Plan query() {
    expect_kw("MATCH");
    expect(UqlTokenKind::LParen, "`(` after MATCH");
    if (is(UqlTokenKind::Colon)) ++pos_;
    std::string label = expect_ident("a node label");
    expect(UqlTokenKind::RParen, "`)` to close the MATCH pattern");
    Plan p;
    p.ops.push_back(Op::make_Scan({label}));
    if (peek_kw("WHERE")) {
      ++pos_;
      p.ops.push_back(Op::make_Filter({conditions()}));
    }
    while (is(UqlTokenKind::Pipe)) {
      ++pos_;
      p.ops.push_back(stage(0));
    }
    if (pos_ < toks_.size()) fail_here("unexpected trailing tokens after the query");
    return p;
  }

 private:
  const UqlToken* cur() const { return pos_ < toks_.size() ? &toks_[pos_] : nullptr; }
  bool is(UqlTokenKind k) const { return cur() && cur()->kind == k; }
  bool peek_kw(std::string_view k) const {
    return cur() && cur()->kind == UqlTokenKind::Ident && ieq(cur()->text, k);
  }

  [[noreturn]] void fail_here(const std::string& m) const {
    if (auto* t = cur()) throw Fail{{m + ", found " + uql_token_name(*t), t->start}};
    throw Fail{{m + ", found end of input", len_}};
  }
  [[noreturn]] static void fail_at(std::string m, std::size_t off) { throw Fail{{std::move(m), off}}; }

  void expect(UqlTokenKind k, const std::string& d) {
    if (is(k)) { ++pos_; return; }
    fail_here("expected " + d);
  }
  void expect_kw(std::string_view k) {
    if (peek_kw(k)) { ++pos_; return; }
    fail_here("expected keyword `" + std::string(k) + "`");
  }
  std::string expect_ident(const std::string& d) {
    if (is(UqlTokenKind::Ident)) return toks_[pos_++].text;
    fail_here("expected " + d);
  }
  double expect_number(const std::string& d) {
    if (is(UqlTokenKind::Number)) return toks_[pos_++].number;
    fail_here("expected " + d);
  }
  std::uint64_t expect_count(const std::string& d) {
    std::size_t at = cur() ? cur()->start : len_;
    double v = expect_number(d);
    if (v != std::floor(v)) fail_at(d + " must be a non-negative integer", at);
    if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
  }
  bool at_id() const { return is(UqlTokenKind::Ident) || is(UqlTokenKind::String); }
  std::string expect_id(const std::string& d) {
    if (at_id()) return toks_[pos_++].text;
    fail_here("expected " + d);
  }

  std::vector<Pred> conditions() {
    std::vector<Pred> preds;
    preds.push_back(comparison());
    while (peek_kw("AND")) {
      ++pos_;
      preds.push_back(comparison());
    }
    return preds;
  }

  static std::string number_text(double v) {
    if (v == std::floor(v) && std::isfinite(v)) {
      if (v >= 9223372036854775807.0) return "9223372036854775807";
      return std::to_string(static_cast<std::int64_t>(v));
    }
    return plain_decimal(v);
  }

  Pred comparison() {
    std::string prop = expect_ident("a property name");
    if (is(UqlTokenKind::Gt)) {
      ++pos_;
      return Pred::make_GtNum({prop, expect_number("a numeric value after `>`")});
    }
    if (is(UqlTokenKind::Lt)) {
      ++pos_;
      return Pred::make_LtNum({prop, expect_number("a numeric value after `<`")});
    }
    if (is(UqlTokenKind::Eq)) {
      ++pos_;
      auto* t = cur();
      if (t && (t->kind == UqlTokenKind::Ident || t->kind == UqlTokenKind::String)) {
        ++pos_;
        return Pred::make_Eq({prop, t->text});
      }
      if (t && t->kind == UqlTokenKind::Number) {
        ++pos_;
        return Pred::make_Eq({prop, number_text(t->number)});
      }
      fail_here("expected a value after `=`");
    }
    fail_here("expected a comparison `>`, `<`, or `=`");
  }

  Op stage(int depth) {
    if (!is(UqlTokenKind::Ident)) bad_stage();
    const std::string kw = toks_[pos_].text;
    auto k = [&](std::string_view w) { return ieq(kw, w); };
    if (k("TRAVERSE")) { ++pos_; return traverse(); }
    if (k("RANK")) { ++pos_; return rank(); }
    if (k("TEXT")) {
      ++pos_;
      if (is(UqlTokenKind::String)) return Op::make_RankText({toks_[pos_++].text});
      fail_here("expected a quoted query (`TEXT \"<q>\"`)");
    }
    if (k("FUSE")) { ++pos_; return fuse(depth); }
    if (k("LIMIT")) { ++pos_; return Op::make_Limit({expect_count("a `LIMIT` count")}); }
    if (k("WHERE")) { ++pos_; return Op::make_Filter({conditions()}); }
    if (k("AS")) {
      ++pos_;
      expect_kw("OF");
      TimeAxis axis = TimeAxis::Valid;
      if (peek_kw("TX") || peek_kw("TRANSACTION")) { axis = TimeAxis::Transaction; ++pos_; }
      else if (peek_kw("VALID")) ++pos_;
      expect(UqlTokenKind::At, "`@` before the AS-OF timestamp (`AS OF [TX] @<ts>`)");
      double ts = expect_number("an AS-OF timestamp (unix seconds)");
      return Op::make_AsOf({ts, axis});
    }
    if (k("VALID") || k("BELIEF")) {
      const bool belief = k("BELIEF");
      ++pos_;
      expect_kw("AS");
      expect_kw("OF");
      expect(UqlTokenKind::At, "`@` before the AS-OF timestamp");
      double ts = expect_number("an AS-OF timestamp (unix seconds)");
      if (belief) return Op::make_BeliefAsOf({ts});
      return Op::make_AsOf({ts, TimeAxis::Valid});
    }
    if (k("WINDOW")) { ++pos_; return window(); }
    if (k("FOREIGN")) {
      ++pos_;
      if (at_id()) return Op::make_Foreign({toks_[pos_++].text});
      fail_here("expected a FOREIGN source name (`FOREIGN \"<name>\"`)");
    }
    if (k("REASON")) {
      ++pos_;
      if (at_id() || is(UqlTokenKind::Iri)) return Op::make_Reason({toks_[pos_++].text, ""});
      fail_here("expected a class name or IRI (`REASON <http://…/Class>`)");
    }
    if (k("RERANK")) { ++pos_; return rerank(); }
    if (k("EVIDENCE")) {
      ++pos_;
      expect_kw("FOR");
      return Op::make_EvidenceFor({expect_id("a claim id (`EVIDENCE FOR <id>`)")});
    }
    if (k("CONTRADICTS")) {
      ++pos_;
      return Op::make_Contradicts({expect_id("a node id (`CONTRADICTS <id>`)")});
    }
    if (k("SUPPORTED")) {
      ++pos_;
      expect_kw("BY");
      return Op::make_SupportedBy({expect_id("a node id (`SUPPORTED BY <id>`)")});
    }
    if (k("SOURCE")) {
      ++pos_;
      expect_kw("RELIABILITY");
      return Op::make_SourceReliability({expect_id("a source id (`SOURCE RELIABILITY <id>`)")});
    }
    if (k("CONFIDENCE")) { ++pos_; return Op::make_ConfidenceOp({}); }
    if (k("EXPLAIN")) {
      ++pos_;
      expect_kw("BELIEF");
      return Op::make_ExplainBelief({expect_id("a node id (`EXPLAIN BELIEF <id>`)")});
    }
    bad_stage();
  }

  [[noreturn]] void bad_stage() {
    fail_here(
        "expected a pipeline stage (`TRAVERSE`, `RANK`, `TEXT`, `FUSE`, `LIMIT`, `WHERE`, `AS OF`, "
        "`WINDOW`, `FOREIGN`, `REASON`, `EVIDENCE FOR`, `CONTRADICTS`, `SUPPORTED BY`, "
        "`BELIEF AS OF`, `VALID AS OF`, `SOURCE RELIABILITY`, `CONFIDENCE`, or `EXPLAIN BELIEF`)");
  }

  Op traverse() {
    std::string rel;
    if (is(UqlTokenKind::Ident)) {
      rel = toks_[pos_++].text;
    } else if (is(UqlTokenKind::Minus)) {
      ++pos_;
      expect(UqlTokenKind::LBracket, "`[` in the edge pattern `-[:REL]->`");
      expect(UqlTokenKind::Colon, "`:` before the relationship type");
      rel = expect_ident("a relationship type");
      expect(UqlTokenKind::RBracket, "`]` to close the edge pattern");
      expect(UqlTokenKind::Arrow, "`->` after the edge pattern");
    } else {
      fail_here("expected a relationship type (or `-[:REL]->`)");
    }
    std::uint64_t mn = 1, mx = 1;
    if (is(UqlTokenKind::LBrace)) {
      ++pos_;
      mn = expect_count("a minimum hop count");
      mx = mn;
      if (is(UqlTokenKind::Comma) || is(UqlTokenKind::Range)) {
        ++pos_;
        mx = expect_count("a maximum hop count");
      }
      expect(UqlTokenKind::RBrace, "`}` to close the hop range");
      if (mx < mn) fail_here("hop range max must be ≥ min");
    }
    return Op::make_Traverse({rel, mn, mx});
  }

  Op rank() {
    expect_kw("BY");
    expect(UqlTokenKind::Tilde, "`~` before the rank vector (`RANK BY ~[…]`)");
    if (is(UqlTokenKind::LBracket)) {
      ++pos_;
      std::vector<float> v;
      if (is(UqlTokenKind::RBracket)) {
        ++pos_;
        return Op::make_Rank({v});
      }
      while (true) {
        bool neg = false;
        if (is(UqlTokenKind::Minus)) { neg = true; ++pos_; }
        double x = expect_number("a vector component");
        v.push_back(static_cast<float>(neg ? -x : x));
        if (is(UqlTokenKind::Comma)) { ++pos_; continue; }
        expect(UqlTokenKind::RBracket, "`]` to close the rank vector");
        break;
      }
      return Op::make_Rank({v});
    }
    if (is(UqlTokenKind::String)) return Op::make_RankEmbed({toks_[pos_++].text});
    if (is(UqlTokenKind::Ident)) {
      fail_at("a bare-ident embedding handle (`RANK BY ~handle`) is a reserved forward seam (no "
              "by-name embedding registry yet) — use a quoted query `RANK BY ~\"text\"` "
              "(server-side embedded) or an inline literal vector `RANK BY ~[…]`",
              cur()->start);
    }
    fail_here("expected a rank vector: `[…]`, a quoted ref, or a name");
  }

  Op fuse(int depth) {
    if (depth + 1 > kMaxFuseDepth) fail_here("FUSE nesting is deeper than 64 levels");
    std::vector<std::vector<Op>> branches;
    while (is(UqlTokenKind::LBracket)) {
      ++pos_;
      std::vector<Op> b;
      b.push_back(stage(depth + 1));
      while (is(UqlTokenKind::Pipe)) {
        ++pos_;
        b.push_back(stage(depth + 1));
      }
      expect(UqlTokenKind::RBracket, "`]` to close a FUSE branch");
      branches.push_back(std::move(b));
    }
    if (branches.empty())
      fail_here("expected at least one `[branch]` after FUSE (`FUSE [RANK BY ~[…]] [TEXT \"q\"]`)");
    return Op::make_FuseRrf({std::move(branches), 0.0f});
  }

  Op window() {
    double secs = expect_number("a WINDOW duration (`WINDOW <dur>`)");
    if (is(UqlTokenKind::Ident)) {
      std::string u = lower(cur()->text);
      double f = 0;
      if (u == "s" || u == "sec" || u == "secs") f = 1;
      else if (u == "m" || u == "min" || u == "mins") f = 60;
      else if (u == "h" || u == "hr" || u == "hrs") f = 3600;
      else if (u == "d" || u == "day" || u == "days") f = 86400;
      if (f != 0) { secs *= f; ++pos_; }
    }
    if (is(UqlTokenKind::Ident)) {
      std::string a = lower(cur()->text);
      std::string agg;
      if (a == "avg" || a == "average" || a == "mean") agg = "mean";
      else if (a == "sum") agg = "sum";
      else if (a == "min" || a == "minimum") agg = "min";
      else if (a == "max" || a == "maximum") agg = "max";
      else if (a == "count") agg = "count";
      else if (a == "first") agg = "first";
      else if (a == "last") agg = "last";
      if (!agg.empty()) {
        ++pos_;
        return Op::make_WindowAgg({secs, agg});
      }
    }
    return Op::make_Window({secs});
  }

  Op rerank() {
    if (peek_kw("MMR")) {
      ++pos_;
      double lambda = expect_number("an MMR lambda (`RERANK MMR <lambda> <k>`)");
      std::uint64_t k = expect_count("an MMR k count");
      return Op::make_RankMmr({static_cast<float>(lambda), k});
    }
    if (peek_kw("NODE_DISTANCE")) {
      ++pos_;
      expect_kw("FROM");
      if (at_id()) return Op::make_RankNodeDistance({toks_[pos_++].text});
      fail_here("expected a center node id (`RERANK NODE_DISTANCE FROM <id>`)");
    }
    if (peek_kw("MENTIONS")) {
      ++pos_;
      return Op::make_RankMentions({});
    }
    fail_here("expected `NODE_DISTANCE FROM <id>`, `MENTIONS`, or `MMR <lambda> <k>` after RERANK");
  }

  const std::vector<UqlToken>& toks_;
  std::size_t len_;
  std::size_t pos_ = 0;
};

}  // namespace

std::variant<Plan, UqlParseError> parse_uql(std::string_view text) {
  auto lx = lex_uql(text);
  if (lx.error) return *lx.error;
  Parser p(lx.tokens, text.size());
  try {
    return p.query();
  } catch (Fail& f) {
    return std::move(f.e);
  }
}

std::string format_uql_parse_error(const UqlParseError& e, std::string_view text) {
  std::string out = "UQL parse error: " + e.message + "\n  ";
  out += text;
  out += "\n  ";
  out.append(std::min(e.offset, text.size()), ' ');
  out += '^';
  return out;
}

}  // namespace ov::plan
