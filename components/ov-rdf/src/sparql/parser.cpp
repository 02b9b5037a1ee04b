// A recursive-descent SPARQL 1.1 query parser that builds the algebra
// directly (group patterns joined left to right, filters applied at the end
// of their group, OPTIONAL filters moved into the left join).
#include "ov/rdf/sparql/parser.hpp"
#include "ov/rdf/sparql/results.hpp"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "../iri_resolve.hpp"
#include "../utf8_append.hpp"
#include "ov/util/text.hpp"

namespace ov::rdf::sparql {

bool is_hidden_variable(std::string_view n) { return n.substr(0, 2) == "__"; }

namespace {

struct Fault {
  std::size_t at;
  std::string what;
};

enum class Tok : std::uint8_t { End, Iri, PName, Blank, Var, LangTag, Integer, Decimal, Double, String, Word, Punct };

struct Token {
  Tok kind = Tok::End;
  std::string text;    // IRI body, variable name, label, lexical number, string value, word, punct
  std::string prefix;  // PName: prefix (text holds the local part)
  std::size_t at = 0;
};

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool name_char(unsigned char c) { return is_alpha(char(c)) || is_digit(char(c)) || c == '_' || c == '-' || c >= 0x80; }

class Lexer {
 public:
  explicit Lexer(std::string_view in) : in_(in) {}

  const Token& peek() {
    if (!has_) {
      cur_ = lex();
      has_ = true;
    }
    return cur_;
  }
  Token next() {
    peek();
    has_ = false;
    return std::move(cur_);
  }
  std::size_t pos() const { return pos_; }
  [[noreturn]] void fail(std::size_t at, std::string what) { throw Fault{at, std::move(what)}; }

 private:
  void skip() {
    while (pos_ < in_.size()) {
      char c = in_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++pos_;
      } else if (c == '#') {
        while (pos_ < in_.size() && in_[pos_] != '\n') ++pos_;
      } else {
        break;
      }
    }
  }
  char at(std::size_t i) const { return i < in_.size() ? in_[i] : '\0'; }

  Token lex() {
    skip();
    Token t;
    t.at = pos_;
    if (pos_ >= in_.size()) return t;
    char c = in_[pos_];
    if (c == '<') {
      // An IRI when a '>' closes a run of IRI characters; else an operator.
      std::size_t j = pos_ + 1;
      while (j < in_.size()) {
        unsigned char u = static_cast<unsigned char>(in_[j]);
        if (u <= 0x20 || u == '<' || u == '>' || u == '"' || u == '{' || u == '}' || u == '|' || u == '^' || u == '`')
          break;
        ++j;
      }
      if (j < in_.size() && in_[j] == '>' && !(j == pos_ + 1 && false)) {
        if (at(pos_ + 1) != '<' && !(at(pos_ + 1) == '=')) {
          t.kind = Tok::Iri;
          t.text = unescape_iri(in_.substr(pos_ + 1, j - pos_ - 1), pos_);
          pos_ = j + 1;
          return t;
        }
      }
      for (std::string_view p : {"<<(", "<<", "<="}) {
        if (in_.substr(pos_, p.size()) == p) return punct(t, p);
      }
      return punct(t, "<");
    }
    if (c == '?' || c == '$') {
      std::size_t j = pos_ + 1;
      while (j < in_.size() && name_char(static_cast<unsigned char>(in_[j])) && in_[j] != '-') ++j;
      if (j == pos_ + 1) {
        if (c == '?') return punct(t, "?");
        fail(pos_, "a variable name is expected after '$'");
      }
      t.kind = Tok::Var;
      t.text = std::string(in_.substr(pos_ + 1, j - pos_ - 1));
      pos_ = j;
      return t;
    }
    if (c == '"' || c == '\'') return string(t);
    if (is_digit(c) || (c == '.' && is_digit(at(pos_ + 1)))) return number(t);
    if (c == '@') {
      std::size_t j = pos_ + 1;
      while (j < in_.size() && (is_alpha(in_[j]) || is_digit(in_[j]) || in_[j] == '-')) ++j;
      t.kind = Tok::LangTag;
      t.text = std::string(in_.substr(pos_ + 1, j - pos_ - 1));
      if (t.text.empty()) fail(pos_, "a language tag is expected after '@'");
      pos_ = j;
      return t;
    }
    if (c == '_' && at(pos_ + 1) == ':') {
      std::size_t j = pos_ + 2;
      while (j < in_.size() && (name_char(static_cast<unsigned char>(in_[j])) || in_[j] == '.')) ++j;
      while (j > pos_ + 2 && in_[j - 1] == '.') --j;
      if (j == pos_ + 2) fail(pos_, "a blank node label is expected after '_:'");
      t.kind = Tok::Blank;
      t.text = std::string(in_.substr(pos_ + 2, j - pos_ - 2));
      pos_ = j;
      return t;
    }
    if (is_alpha(c) || static_cast<unsigned char>(c) >= 0x80 || c == ':') {
      std::size_t j = pos_;
      while (j < in_.size() && (name_char(static_cast<unsigned char>(in_[j])) || in_[j] == '.')) ++j;
      while (j > pos_ && in_[j - 1] == '.') --j;
      if (at(j) == ':') {
        t.kind = Tok::PName;
        t.prefix = std::string(in_.substr(pos_, j - pos_));
        pos_ = j + 1;
        t.text = local_name();
        return t;
      }
      t.kind = Tok::Word;
      t.text = std::string(in_.substr(pos_, j - pos_));
      pos_ = j;
      return t;
    }
    for (std::string_view p : {")>>", ">>", "{|", "|}", "&&", "||", "!=", ">=", "^^"}) {
      if (in_.substr(pos_, p.size()) == p) return punct(t, p);
    }
    if (std::string_view("{}()[].,;|/^*+?!=<>-~").find(c) != std::string_view::npos) return punct(t, std::string_view(&in_[pos_], 1));
    fail(pos_, fmt::format("unexpected character {}", ov::util::debug_quote(in_.substr(pos_, 1))));
  }

  Token& punct(Token& t, std::string_view p) {
    t.kind = Tok::Punct;
    t.text = std::string(p);
    pos_ += p.size();
    return t;
  }

  std::string unescape_iri(std::string_view raw, std::size_t at) {
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '\\') {
        out.push_back(raw[i]);
        continue;
      }
      std::size_t n = raw.substr(i + 1, 1) == "u" ? 4 : raw.substr(i + 1, 1) == "U" ? 8 : 0;
      if (n == 0 || i + 1 + n >= raw.size()) fail(at, "bad escape in an IRI");
      char32_t cp = 0;
      for (std::size_t k = 0; k < n; ++k) {
        int v = hex_value(raw[i + 2 + k]);
        if (v < 0) fail(at, "bad escape in an IRI");
        cp = cp * 16 + char32_t(v);
      }
      append_utf8(out, cp);
      i += 1 + n;
    }
    return out;
  }

  std::string local_name() {
    std::string out;
    std::size_t dots_from = std::string::npos, keep = 0;
    while (pos_ < in_.size()) {
      char c = in_[pos_];
      if (c == '%' && pos_ + 2 < in_.size()) {
        out.append(in_.substr(pos_, 3));
        pos_ += 3;
      } else if (c == '\\' && pos_ + 1 < in_.size() &&
                 std::string_view("_~.-!$&'()*+,;=/?#@%").find(in_[pos_ + 1]) != std::string_view::npos) {
        out.push_back(in_[pos_ + 1]);
        pos_ += 2;
      } else if (c == '.' && !out.empty()) {
        if (dots_from == std::string::npos) dots_from = pos_;
        out.push_back('.');
        ++pos_;
        continue;
      } else if (name_char(static_cast<unsigned char>(c)) || c == ':') {
        out.push_back(c);
        ++pos_;
      } else {
        break;
      }
      dots_from = std::string::npos;
      keep = out.size();
    }
    if (dots_from != std::string::npos) {
      pos_ = dots_from;
      out.resize(keep);
    }
    return out;
  }

  Token& string(Token& t) {
    char q = in_[pos_];
    bool long_form = at(pos_ + 1) == q && at(pos_ + 2) == q;
    std::size_t start = pos_;
    pos_ += long_form ? 3 : 1;
    std::string v;
    while (true) {
      if (pos_ >= in_.size()) fail(start, "unterminated string");
      char c = in_[pos_];
      if (c == q) {
        if (!long_form) {
          ++pos_;
          break;
        }
        if (at(pos_ + 1) == q && at(pos_ + 2) == q) {
          std::size_t run = 3;
          while (at(pos_ + run) == q) ++run;
          v.append(run - 3, q);
          pos_ += run;
          break;
        }
      }
      if (!long_form && (c == '\n' || c == '\r')) fail(start, "unterminated string");
      if (c == '\\') {
        char e = at(pos_ + 1);
        const char* simple = nullptr;
        switch (e) {
          case 't': simple = "\t"; break;
          case 'b': simple = "\b"; break;
          case 'n': simple = "\n"; break;
          case 'r': simple = "\r"; break;
          case 'f': simple = "\f"; break;
          case '"': simple = "\""; break;
          case '\'': simple = "'"; break;
          case '\\': simple = "\\"; break;
          default: break;
        }
        if (simple) {
          v += simple;
          pos_ += 2;
          continue;
        }
        std::size_t n = e == 'u' ? 4 : e == 'U' ? 8 : 0;
        if (n == 0 || pos_ + 1 + n >= in_.size()) fail(pos_, "unknown escape sequence in a string");
        char32_t cp = 0;
        for (std::size_t k = 0; k < n; ++k) {
          int d = hex_value(in_[pos_ + 2 + k]);
          if (d < 0) fail(pos_, "bad hexadecimal digit in an escape");
          cp = cp * 16 + char32_t(d);
        }
        if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) fail(pos_, "escape names no Unicode scalar value");
        append_utf8(v, cp);
        pos_ += 2 + n;
        continue;
      }
      v.push_back(c);
      ++pos_;
    }
    t.kind = Tok::String;
    t.text = std::move(v);
    return t;
  }

  Token& number(Token& t) {
    std::size_t s = pos_;
    while (is_digit(at(pos_))) ++pos_;
    bool dot = false, exp = false;
    if (at(pos_) == '.' && (is_digit(at(pos_ + 1)) || at(pos_ + 1) == 'e' || at(pos_ + 1) == 'E')) {
      dot = true;
      ++pos_;
      while (is_digit(at(pos_))) ++pos_;
    }
    if (at(pos_) == 'e' || at(pos_) == 'E') {
      std::size_t e = pos_ + 1;
      if (at(e) == '+' || at(e) == '-') ++e;
      if (is_digit(at(e))) {
        exp = true;
        pos_ = e;
        while (is_digit(at(pos_))) ++pos_;
      }
    }
    t.kind = exp ? Tok::Double : dot ? Tok::Decimal : Tok::Integer;
    t.text = std::string(in_.substr(s, pos_ - s));
    return t;
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  Token cur_;
  bool has_ = false;
};

bool word_is(const Token& t, std::string_view w) {
  return t.kind == Tok::Word && t.text.size() == w.size() && ov::util::ascii_upper(t.text) == w;
}
bool punct_is(const Token& t, std::string_view p) { return t.kind == Tok::Punct && t.text == p; }

// Built-in call names and how many arguments each takes (min, max; -1 = any).
struct BuiltinArity {
  int min, max;
};
const std::unordered_map<std::string, BuiltinArity>& builtins() {
  static const std::unordered_map<std::string, BuiltinArity> m = {
      {"STR", {1, 1}},       {"LANG", {1, 1}},      {"LANGMATCHES", {2, 2}}, {"DATATYPE", {1, 1}},
      {"IRI", {1, 1}},       {"URI", {1, 1}},       {"BNODE", {0, 1}},       {"RAND", {0, 0}},
      {"ABS", {1, 1}},       {"CEIL", {1, 1}},      {"FLOOR", {1, 1}},       {"ROUND", {1, 1}},
      {"CONCAT", {0, -1}},   {"SUBSTR", {2, 3}},    {"STRLEN", {1, 1}},      {"REPLACE", {3, 4}},
      {"UCASE", {1, 1}},     {"LCASE", {1, 1}},     {"ENCODE_FOR_URI", {1, 1}}, {"CONTAINS", {2, 2}},
      {"STRSTARTS", {2, 2}}, {"STRENDS", {2, 2}},   {"STRBEFORE", {2, 2}},   {"STRAFTER", {2, 2}},
      {"YEAR", {1, 1}},      {"MONTH", {1, 1}},     {"DAY", {1, 1}},         {"HOURS", {1, 1}},
      {"MINUTES", {1, 1}},   {"SECONDS", {1, 1}},   {"TIMEZONE", {1, 1}},    {"TZ", {1, 1}},
      {"NOW", {0, 0}},       {"UUID", {0, 0}},      {"STRUUID", {0, 0}},     {"MD5", {1, 1}},
      {"SHA1", {1, 1}},      {"SHA256", {1, 1}},    {"SHA384", {1, 1}},      {"SHA512", {1, 1}},
      {"STRLANG", {2, 2}},   {"STRDT", {2, 2}},     {"ISIRI", {1, 1}},       {"ISURI", {1, 1}},
      {"ISBLANK", {1, 1}},   {"ISLITERAL", {1, 1}}, {"ISNUMERIC", {1, 1}},   {"REGEX", {2, 3}},
      {"TRIPLE", {3, 3}},    {"SUBJECT", {1, 1}},   {"PREDICATE", {1, 1}},   {"OBJECT", {1, 1}},
      {"ISTRIPLE", {1, 1}},  {"LANGDIR", {1, 1}},   {"HASLANG", {1, 1}},     {"HASLANGDIR", {1, 1}},
      {"STRLANGDIR", {3, 3}},
  };
  return m;
}

const std::unordered_map<std::string, Aggregate::Kind>& aggregate_names() {
  static const std::unordered_map<std::string, Aggregate::Kind> m = {
      {"COUNT", Aggregate::Kind::Count}, {"SUM", Aggregate::Kind::Sum},       {"AVG", Aggregate::Kind::Avg},
      {"MIN", Aggregate::Kind::Min},     {"MAX", Aggregate::Kind::Max},       {"SAMPLE", Aggregate::Kind::Sample},
      {"GROUP_CONCAT", Aggregate::Kind::GroupConcat},
  };
  return m;
}

Expr make(Expr::Kind k, std::vector<Expr> args = {}) {
  Expr e;
  e.kind = k;
  e.args = std::move(args);
  return e;
}

GraphPattern wrap(GraphPattern::Kind k, GraphPattern inner) {
  GraphPattern p;
  p.kind = k;
  p.operands.push_back(std::move(inner));
  return p;
}

bool is_unit(const GraphPattern& p) { return p.kind == GraphPattern::Kind::Bgp && p.triples.empty(); }

GraphPattern join(GraphPattern a, GraphPattern b) {
  if (is_unit(a)) return b;
  if (is_unit(b)) return a;
  if (a.kind == GraphPattern::Kind::Bgp && b.kind == GraphPattern::Kind::Bgp) {
    for (auto& t : b.triples) a.triples.push_back(std::move(t));
    return a;
  }
  GraphPattern p;
  p.kind = GraphPattern::Kind::Join;
  p.operands.push_back(std::move(a));
  p.operands.push_back(std::move(b));
  return p;
}

class Parser {
 public:
  explicit Parser(std::string_view in) : lx_(in) {}

  Query query() {
    prologue();
    Query q;
    const Token& t = lx_.peek();
    if (word_is(t, "SELECT")) {
      q = select_query(false);
    } else if (word_is(t, "CONSTRUCT")) {
      q = construct_query();
    } else if (word_is(t, "DESCRIBE")) {
      q = describe_query();
    } else if (word_is(t, "ASK")) {
      q = ask_query();
    } else {
      fail("expected SELECT, CONSTRUCT, DESCRIBE or ASK");
    }
    if (lx_.peek().kind != Tok::End) fail("unexpected text after the query");
    return q;
  }

 private:
  // ------------------------------------------------------------ basics
  [[noreturn]] void fail(std::string what) { lx_.fail(lx_.peek().at, std::move(what)); }
  void expect_punct(std::string_view p) {
    if (!punct_is(lx_.peek(), p)) fail(fmt::format("expected '{}'", p));
    lx_.next();
  }
  bool accept_punct(std::string_view p) {
    if (!punct_is(lx_.peek(), p)) return false;
    lx_.next();
    return true;
  }
  bool accept_word(std::string_view w) {
    if (!word_is(lx_.peek(), w)) return false;
    lx_.next();
    return true;
  }
  void expect_word(std::string_view w) {
    if (!accept_word(w)) fail(fmt::format("expected {}", w));
  }

  struct Depth {
    Parser& p;
    explicit Depth(Parser& parser) : p(parser) {
      if (++p.depth_ > kMaxSparqlNesting) p.fail(fmt::format("nesting deeper than {} levels", kMaxSparqlNesting));
    }
    ~Depth() { --p.depth_; }
  };

  std::string resolve(const Token& t) {
    std::string iri = t.text;
    if (!has_scheme(iri)) {
      if (!base_) lx_.fail(t.at, fmt::format("relative IRI <{}> and no BASE", iri));
      iri = resolve_iri(*base_, iri);
    }
    auto ok = check_absolute_iri(iri);
    if (!ok) lx_.fail(t.at, fmt::format("invalid IRI <{}>: {}", iri, ok.message()));
    return iri;
  }

  std::string expand(const Token& t) {
    auto it = prefixes_.find(t.prefix);
    if (it == prefixes_.end()) lx_.fail(t.at, fmt::format("undefined prefix '{}:'", t.prefix));
    std::string iri = it->second + t.text;
    auto ok = check_absolute_iri(iri);
    if (!ok) lx_.fail(t.at, fmt::format("invalid IRI <{}>: {}", iri, ok.message()));
    return iri;
  }

  std::optional<std::string> maybe_iri() {
    const Token& t = lx_.peek();
    if (t.kind == Tok::Iri) return resolve(lx_.next());
    if (t.kind == Tok::PName) return expand(lx_.next());
    return std::nullopt;
  }
  std::string iri() {
    auto i = maybe_iri();
    if (!i) fail("expected an IRI");
    return *i;
  }

  void prologue() {
    while (true) {
      if (accept_word("BASE")) {
        if (lx_.peek().kind != Tok::Iri) fail("expected the base IRI");
        base_ = resolve(lx_.next());
      } else if (accept_word("PREFIX")) {
        const Token& t = lx_.peek();
        if (t.kind != Tok::PName || !t.text.empty()) fail("expected a prefix name ending in ':'");
        std::string name = lx_.next().prefix;
        if (lx_.peek().kind != Tok::Iri) fail("expected the namespace IRI");
        prefixes_[name] = resolve(lx_.next());
      } else {
        return;
      }
    }
  }

  // Anonymous blank nodes get a random 128-bit label, as the term model
  // labels them, so data written by separate requests never meets.
  std::string fresh_blank() { return fmt::format("{:016x}{:016x}", random_u64(), random_u64()); }

  // ------------------------------------------------------- query forms
  void dataset_clauses(Query& q) {
    while (accept_word("FROM")) {
      if (!q.dataset) q.dataset.emplace();
      if (accept_word("NAMED")) {
        if (!q.dataset->from_named) q.dataset->from_named.emplace();
        q.dataset->from_named->push_back(iri());
      } else {
        q.dataset->from.push_back(iri());
      }
    }
  }

  struct Modifiers {
    std::vector<std::pair<std::optional<std::string>, Expr>> group_by;
    bool grouped = false;
    std::vector<Expr> having;
    std::vector<OrderCondition> order;
    std::uint64_t offset = 0;
    std::optional<std::uint64_t> limit;
  };

  std::uint64_t unsigned_integer() {
    const Token& t = lx_.peek();
    if (t.kind != Tok::Integer) fail("expected an unsigned integer");
    auto v = ov::util::parse_unsigned_decimal(t.text);
    if (!v) fail("integer out of range");
    lx_.next();
    return *v;
  }

  Modifiers modifiers() {
    Modifiers m;
    if (accept_word("GROUP")) {
      expect_word("BY");
      m.grouped = true;
      do {
        if (accept_punct("(")) {
          Expr e = expression();
          std::optional<std::string> as;
          if (accept_word("AS")) as = variable();
          expect_punct(")");
          m.group_by.emplace_back(std::move(as), std::move(e));
        } else {
          m.group_by.emplace_back(std::nullopt, primary_for_group());
        }
      } while (starts_group_condition());
    }
    if (accept_word("HAVING")) {
      aggregates_allowed_ = true;
      do m.having.push_back(constraint());
      while (starts_constraint());
      aggregates_allowed_ = false;
    }
    if (accept_word("ORDER")) {
      expect_word("BY");
      aggregates_allowed_ = true;
      do {
        OrderCondition c;
        if (accept_word("ASC")) {
          c.expr = bracketted();
        } else if (accept_word("DESC")) {
          c.descending = true;
          c.expr = bracketted();
        } else if (lx_.peek().kind == Tok::Var) {
          c.expr = make(Expr::Kind::Var);
          c.expr.name = lx_.next().text;
        } else {
          c.expr = constraint();
        }
        m.order.push_back(std::move(c));
      } while (starts_order_condition());
      aggregates_allowed_ = false;
    }
    for (int i = 0; i < 2; ++i) {
      if (accept_word("LIMIT")) m.limit = unsigned_integer();
      else if (accept_word("OFFSET")) m.offset = unsigned_integer();
    }
    return m;
  }

  bool starts_group_condition() {
    const Token& t = lx_.peek();
    return t.kind == Tok::Var || punct_is(t, "(") || t.kind == Tok::Iri || t.kind == Tok::PName ||
           (t.kind == Tok::Word && builtins().count(ov::util::ascii_upper(t.text)));
  }
  bool starts_constraint() {
    const Token& t = lx_.peek();
    return punct_is(t, "(") || t.kind == Tok::Iri || t.kind == Tok::PName ||
           (t.kind == Tok::Word && (builtins().count(ov::util::ascii_upper(t.text)) ||
                                    aggregate_names().count(ov::util::ascii_upper(t.text)) || word_is(t, "EXISTS") ||
                                    word_is(t, "NOT") || word_is(t, "BOUND") || word_is(t, "IF") ||
                                    word_is(t, "COALESCE") || word_is(t, "SAMETERM")));
  }
  bool starts_order_condition() {
    const Token& t = lx_.peek();
    return word_is(t, "ASC") || word_is(t, "DESC") || t.kind == Tok::Var || starts_constraint();
  }

  Expr primary_for_group() {
    const Token& t = lx_.peek();
    if (t.kind == Tok::Var) {
      Expr e = make(Expr::Kind::Var);
      e.name = lx_.next().text;
      return e;
    }
    return constraint();
  }

  Expr bracketted() {
    expect_punct("(");
    Expr e = expression();
    expect_punct(")");
    return e;
  }

  // A FILTER / HAVING constraint: bracketed expression, built-in or function call.
  Expr constraint() {
    if (punct_is(lx_.peek(), "(")) return bracketted();
    return primary();
  }

  std::string variable() {
    if (lx_.peek().kind != Tok::Var) fail("expected a variable");
    return lx_.next().text;
  }

  // The algebra of a SELECT (also a sub-select).
  Query select_query(bool sub) {
    expect_word("SELECT");
    Query q;
    q.form = Query::Form::Select;
    bool distinct = accept_word("DISTINCT");
    bool reduced = !distinct && accept_word("REDUCED");
    bool star = false;
    std::vector<std::pair<std::string, std::optional<Expr>>> items;
    aggregates_.clear();
    aggregates_allowed_ = true;
    if (accept_punct("*")) {
      star = true;
    } else {
      while (true) {
        const Token& t = lx_.peek();
        if (t.kind == Tok::Var) {
          items.emplace_back(lx_.next().text, std::nullopt);
        } else if (punct_is(t, "(")) {
          lx_.next();
          Expr e = expression();
          expect_word("AS");
          std::string v = variable();
          expect_punct(")");
          items.emplace_back(v, std::move(e));
        } else {
          break;
        }
      }
      if (items.empty()) fail("expected '*', a variable or '(' expression AS variable ')'");
    }
    aggregates_allowed_ = false;
    auto select_aggregates = std::move(aggregates_);
    aggregates_.clear();
    if (!sub) dataset_clauses(q);
    accept_word("WHERE");
    GraphPattern where = group_graph_pattern();
    aggregates_ = std::move(select_aggregates);
    Modifiers m = modifiers();
    std::optional<GraphPattern> values;
    if (!sub && word_is(lx_.peek(), "VALUES")) {
      lx_.next();
      values = data_block();
    }
    GraphPattern p = std::move(where);
    std::vector<std::string> in_scope = in_scope_variables(p);
    if (m.grouped || !aggregates_.empty()) {
      GraphPattern g;
      g.kind = GraphPattern::Kind::Group;
      for (auto& [as, e] : m.group_by) {
        if (e.kind == Expr::Kind::Var && !as) {
          g.variables.push_back(e.name);
          continue;
        }
        std::string v = as ? *as : fmt::format("__group{}", ++hidden_counter_);
        GraphPattern ext = wrap(GraphPattern::Kind::Extend, std::move(p));
        ext.variable = v;
        ext.expr = std::move(e);
        p = std::move(ext);
        g.variables.push_back(v);
      }
      g.aggregates = std::move(aggregates_);
      g.operands.push_back(std::move(p));
      p = std::move(g);
      if (star) fail("SELECT * cannot be used with GROUP BY or aggregates");
    }
    aggregates_.clear();
    for (auto& h : m.having) {
      GraphPattern f = wrap(GraphPattern::Kind::Filter, std::move(p));
      f.expr = std::move(h);
      p = std::move(f);
    }
    for (auto& [v, e] : items) {
      if (!e) continue;
      GraphPattern ext = wrap(GraphPattern::Kind::Extend, std::move(p));
      ext.variable = v;
      ext.expr = std::move(*e);
      p = std::move(ext);
    }
    if (values) p = join(std::move(p), std::move(*values));
    if (!m.order.empty()) {
      GraphPattern o = wrap(GraphPattern::Kind::OrderBy, std::move(p));
      o.order = std::move(m.order);
      p = std::move(o);
    }
    if (star) {
      q.variables = in_scope_variables(p);
    } else {
      for (auto& [v, e] : items) {
        if (std::find(q.variables.begin(), q.variables.end(), v) != q.variables.end())
          fail(fmt::format("variable ?{} is projected twice", v));
        q.variables.push_back(v);
      }
    }
    (void)in_scope;
    GraphPattern proj = wrap(GraphPattern::Kind::Project, std::move(p));
    proj.variables = q.variables;
    p = std::move(proj);
    if (distinct) p = wrap(GraphPattern::Kind::Distinct, std::move(p));
    if (reduced) p = wrap(GraphPattern::Kind::Reduced, std::move(p));
    if (m.offset > 0 || m.limit) {
      GraphPattern s = wrap(GraphPattern::Kind::Slice, std::move(p));
      s.start = m.offset;
      s.length = m.limit;
      p = std::move(s);
    }
    q.pattern = std::move(p);
    return q;
  }

  GraphPattern with_modifiers(GraphPattern p, Modifiers m) {
    if (m.grouped || !m.having.empty()) fail("GROUP BY and HAVING need a SELECT");
    if (!m.order.empty()) {
      GraphPattern o = wrap(GraphPattern::Kind::OrderBy, std::move(p));
      o.order = std::move(m.order);
      p = std::move(o);
    }
    if (m.offset > 0 || m.limit) {
      GraphPattern s = wrap(GraphPattern::Kind::Slice, std::move(p));
      s.start = m.offset;
      s.length = m.limit;
      p = std::move(s);
    }
    return p;
  }

  Query construct_query() {
    expect_word("CONSTRUCT");
    Query q;
    q.form = Query::Form::Construct;
    if (punct_is(lx_.peek(), "{")) {
      lx_.next();
      std::vector<TriplePattern> tmpl;
      if (!punct_is(lx_.peek(), "}")) triples_template(tmpl);
      expect_punct("}");
      dataset_clauses(q);
      expect_word("WHERE");
      GraphPattern where = group_graph_pattern();
      q.pattern = with_modifiers(std::move(where), modifiers());
      q.construct = std::move(tmpl);
    } else {
      dataset_clauses(q);
      expect_word("WHERE");
      expect_punct("{");
      std::vector<TriplePattern> tmpl;
      if (!punct_is(lx_.peek(), "}")) triples_template(tmpl);
      expect_punct("}");
      GraphPattern bgp;
      bgp.triples = tmpl;
      q.pattern = with_modifiers(std::move(bgp), modifiers());
      q.construct = std::move(tmpl);
    }
    return q;
  }

  Query describe_query() {
    expect_word("DESCRIBE");
    Query q;
    q.form = Query::Form::Describe;
    bool star = accept_punct("*");
    std::vector<std::pair<std::string, std::optional<std::string>>> targets;  // var, or fresh var + IRI
    while (!star) {
      const Token& t = lx_.peek();
      if (t.kind == Tok::Var) {
        targets.emplace_back(lx_.next().text, std::nullopt);
      } else if (t.kind == Tok::Iri || t.kind == Tok::PName) {
        targets.emplace_back(fmt::format("__describe{}", targets.size()), iri());
      } else {
        break;
      }
    }
    if (!star && targets.empty()) fail("expected '*', a variable or an IRI to describe");
    dataset_clauses(q);
    GraphPattern where = GraphPattern::unit();
    if (accept_word("WHERE") || punct_is(lx_.peek(), "{")) where = group_graph_pattern();
    GraphPattern p = with_modifiers(std::move(where), modifiers());
    for (auto& [v, i] : targets) {
      if (!i) continue;
      GraphPattern ext = wrap(GraphPattern::Kind::Extend, std::move(p));
      ext.variable = v;
      Expr e = make(Expr::Kind::Iri);
      e.name = *i;
      ext.expr = std::move(e);
      p = std::move(ext);
    }
    if (star) {
      q.variables = in_scope_variables(p);
    } else {
      for (auto& [v, i] : targets) q.variables.push_back(v);
    }
    GraphPattern proj = wrap(GraphPattern::Kind::Project, std::move(p));
    proj.variables = q.variables;
    q.pattern = std::move(proj);
    return q;
  }

  Query ask_query() {
    expect_word("ASK");
    Query q;
    q.form = Query::Form::Ask;
    dataset_clauses(q);
    accept_word("WHERE");
    GraphPattern where = group_graph_pattern();
    q.pattern = with_modifiers(std::move(where), modifiers());
    return q;
  }

  // --------------------------------------------------- group patterns
  GraphPattern group_graph_pattern() {
    Depth d(*this);
    expect_punct("{");
    if (word_is(lx_.peek(), "SELECT")) {
      auto saved = std::move(aggregates_);
      Query sub = select_query(true);
      aggregates_ = std::move(saved);
      expect_punct("}");
      return std::move(sub.pattern);
    }
    GraphPattern g = GraphPattern::unit();
    std::vector<Expr> filters;
    while (!accept_punct("}")) {
      const Token& t = lx_.peek();
      if (t.kind == Tok::End) fail("unexpected end of the query, expected '}'");
      if (word_is(t, "FILTER")) {
        lx_.next();
        filters.push_back(constraint());
      } else if (word_is(t, "OPTIONAL")) {
        lx_.next();
        GraphPattern inner = group_graph_pattern();
        GraphPattern lj;
        lj.kind = GraphPattern::Kind::LeftJoin;
        if (inner.kind == GraphPattern::Kind::Filter) {
          lj.expr = std::move(inner.expr);
          GraphPattern a = std::move(inner.operands[0]);
          inner = std::move(a);
        }
        lj.operands.push_back(std::move(g));
        lj.operands.push_back(std::move(inner));
        g = std::move(lj);
      } else if (word_is(t, "MINUS")) {
        lx_.next();
        GraphPattern m;
        m.kind = GraphPattern::Kind::Minus;
        m.operands.push_back(std::move(g));
        m.operands.push_back(group_graph_pattern());
        g = std::move(m);
      } else if (word_is(t, "BIND")) {
        lx_.next();
        expect_punct("(");
        Expr e = expression();
        expect_word("AS");
        std::string v = variable();
        expect_punct(")");
        auto scope = in_scope_variables(g);
        if (std::find(scope.begin(), scope.end(), v) != scope.end())
          fail(fmt::format("BIND to ?{}, which is already in scope", v));
        GraphPattern ext = wrap(GraphPattern::Kind::Extend, std::move(g));
        ext.variable = v;
        ext.expr = std::move(e);
        g = std::move(ext);
      } else if (word_is(t, "VALUES")) {
        lx_.next();
        g = join(std::move(g), data_block());
      } else if (word_is(t, "GRAPH")) {
        lx_.next();
        GraphPattern gp;
        gp.kind = GraphPattern::Kind::Graph;
        gp.name = var_or_iri();
        gp.operands.push_back(group_graph_pattern());
        g = join(std::move(g), std::move(gp));
      } else if (word_is(t, "SERVICE")) {
        lx_.next();
        GraphPattern sp;
        sp.kind = GraphPattern::Kind::Service;
        sp.silent = accept_word("SILENT");
        sp.name = var_or_iri();
        sp.operands.push_back(group_graph_pattern());
        g = join(std::move(g), std::move(sp));
      } else if (punct_is(t, "{")) {
        GraphPattern u = group_graph_pattern();
        while (accept_word("UNION")) {
          GraphPattern un;
          un.kind = GraphPattern::Kind::Union;
          un.operands.push_back(std::move(u));
          un.operands.push_back(group_graph_pattern());
          u = std::move(un);
        }
        g = join(std::move(g), std::move(u));
      } else {
        g = join(std::move(g), triples_block());
      }
      accept_punct(".");
    }
    if (!filters.empty()) {
      Expr cond = std::move(filters[0]);
      for (std::size_t i = 1; i < filters.size(); ++i) cond = make(Expr::Kind::And, {std::move(cond), std::move(filters[i])});
      GraphPattern f = wrap(GraphPattern::Kind::Filter, std::move(g));
      f.expr = std::move(cond);
      g = std::move(f);
    }
    return g;
  }

  TermPattern var_or_iri() {
    if (lx_.peek().kind == Tok::Var) return TermPattern::var(lx_.next().text);
    return TermPattern::iri(iri());
  }

  GraphPattern data_block() {
    GraphPattern v;
    v.kind = GraphPattern::Kind::Values;
    bool single = false;
    if (lx_.peek().kind == Tok::Var) {
      v.variables.push_back(lx_.next().text);
      single = true;
    } else {
      expect_punct("(");
      while (lx_.peek().kind == Tok::Var) v.variables.push_back(lx_.next().text);
      expect_punct(")");
    }
    expect_punct("{");
    while (!accept_punct("}")) {
      std::vector<std::optional<TermPattern>> row;
      if (single) {
        row.push_back(data_value());
      } else {
        expect_punct("(");
        while (!accept_punct(")")) row.push_back(data_value());
        if (row.size() != v.variables.size()) fail("a VALUES row has another number of values than variables");
      }
      v.rows.push_back(std::move(row));
    }
    return v;
  }

  std::optional<TermPattern> data_value() {
    if (accept_word("UNDEF")) return std::nullopt;
    const Token& t = lx_.peek();
    if (t.kind == Tok::Var || t.kind == Tok::Blank || punct_is(t, "[")) fail("a VALUES cell must be an IRI, a literal or UNDEF");
    return term_or_quoted(false);
  }

  // ------------------------------------------------------------ triples
  // Subject-predicate-object lists with paths, into a BGP or path patterns.
  GraphPattern triples_block() {
    GraphPattern out = GraphPattern::unit();
    while (true) {
      std::vector<GraphPattern> parts;
      std::vector<TriplePattern> extra;
      TermPattern s = subject_node(extra, true);
      bool needs_list = !(s.kind == TermPattern::Kind::Blank && last_was_property_list_);
      if (needs_list || starts_verb()) property_list_path(s, extra, parts);
      GraphPattern bgp;
      bgp.triples = std::move(extra);
      out = join(std::move(out), std::move(bgp));
      for (auto& p : parts) out = join(std::move(out), std::move(p));
      if (!accept_punct(".")) break;
      const Token& t = lx_.peek();
      if (!starts_term(t)) break;
    }
    return out;
  }

  bool starts_term(const Token& t) {
    return t.kind == Tok::Var || t.kind == Tok::Iri || t.kind == Tok::PName || t.kind == Tok::Blank ||
           t.kind == Tok::String || t.kind == Tok::Integer || t.kind == Tok::Decimal || t.kind == Tok::Double ||
           punct_is(t, "[") || punct_is(t, "(") || punct_is(t, "<<") || punct_is(t, "<<(") || word_is(t, "TRUE") ||
           word_is(t, "FALSE") || punct_is(t, "-") || punct_is(t, "+");
  }
  bool starts_verb() {
    const Token& t = lx_.peek();
    return t.kind == Tok::Var || t.kind == Tok::Iri || t.kind == Tok::PName || (t.kind == Tok::Word && t.text == "a") ||
           punct_is(t, "^") || punct_is(t, "!") || punct_is(t, "(");
  }

  void property_list_path(const TermPattern& s, std::vector<TriplePattern>& triples, std::vector<GraphPattern>& paths) {
    while (true) {
      if (lx_.peek().kind == Tok::Var) {
        TermPattern p = TermPattern::var(lx_.next().text);
        object_list(s, &p, nullptr, triples, paths);
      } else {
        PropertyPath path = path_alternative();
        if (path.kind == PropertyPath::Kind::Iri) {
          TermPattern p = TermPattern::iri(path.iri);
          object_list(s, &p, nullptr, triples, paths);
        } else {
          object_list(s, nullptr, &path, triples, paths);
        }
      }
      if (!accept_punct(";")) return;
      while (accept_punct(";")) {
      }
      if (!starts_verb()) return;
    }
  }

  void object_list(const TermPattern& s, const TermPattern* p, const PropertyPath* path,
                   std::vector<TriplePattern>& triples, std::vector<GraphPattern>& paths) {
    do {
      TermPattern o = object_node(triples);
      if (p) {
        triples.push_back({s, *p, o});
        annotation(triples.back(), triples);
      } else {
        GraphPattern gp;
        gp.kind = GraphPattern::Kind::Path;
        gp.subject = s;
        gp.object = o;
        gp.path = *path;
        paths.push_back(std::move(gp));
      }
    } while (accept_punct(","));
  }

  // "{| ... |}" after an object: triples about the statement's reifier.
  void annotation(const TriplePattern& t, std::vector<TriplePattern>& triples) {
    if (accept_punct("~")) {
      TermPattern r = starts_term(lx_.peek()) && !punct_is(lx_.peek(), "{|") ? term_or_quoted(true)
                                                                                : TermPattern{TermPattern::Kind::Blank, fresh_blank(), {}, {}};
      reify(t, r, triples);
      if (punct_is(lx_.peek(), "{|")) annotation_block(r, triples);
      return;
    }
    if (punct_is(lx_.peek(), "{|")) {
      TermPattern r{TermPattern::Kind::Blank, fresh_blank(), {}, {}};
      reify(t, r, triples);
      annotation_block(r, triples);
    }
  }
  void reify(const TriplePattern& t, const TermPattern& r, std::vector<TriplePattern>& triples) {
    TermPattern quoted{TermPattern::Kind::Triple, {}, {}, std::make_shared<const TriplePattern>(t)};
    triples.push_back({r, TermPattern::iri(std::string(vocab::kRdfReifies)), quoted});
  }
  void annotation_block(const TermPattern& r, std::vector<TriplePattern>& triples) {
    expect_punct("{|");
    std::vector<GraphPattern> paths;
    property_list_path(r, triples, paths);
    if (!paths.empty()) fail("property paths are not allowed in an annotation");
    expect_punct("|}");
  }

  // Triples for templates (no paths).
  void triples_template(std::vector<TriplePattern>& out) {
    while (true) {
      std::vector<GraphPattern> paths;
      TermPattern s = subject_node(out, true);
      bool needs_list = !(s.kind == TermPattern::Kind::Blank && last_was_property_list_);
      if (needs_list || starts_verb()) property_list_path(s, out, paths);
      if (!paths.empty()) fail("property paths are not allowed in a template");
      if (!accept_punct(".")) return;
      if (!starts_term(lx_.peek())) return;
    }
  }

  TermPattern subject_node(std::vector<TriplePattern>& triples, bool allow_list) {
    last_was_property_list_ = false;
    const Token& t = lx_.peek();
    if (punct_is(t, "[")) return property_list_node(triples);
    if (punct_is(t, "(") && allow_list) return collection(triples);
    TermPattern s = term_or_quoted(true, &triples);
    if (s.kind == TermPattern::Kind::Literal) fail("a literal cannot be a subject");
    return s;
  }

  TermPattern object_node(std::vector<TriplePattern>& triples) {
    last_was_property_list_ = false;
    const Token& t = lx_.peek();
    if (punct_is(t, "[")) {
      TermPattern b = property_list_node(triples);
      last_was_property_list_ = false;
      return b;
    }
    if (punct_is(t, "(")) return collection(triples);
    return term_or_quoted(true, &triples);
  }

  TermPattern property_list_node(std::vector<TriplePattern>& triples) {
    Depth d(*this);
    expect_punct("[");
    TermPattern b{TermPattern::Kind::Blank, fresh_blank(), {}, {}};
    if (!accept_punct("]")) {
      std::vector<GraphPattern> paths;
      property_list_path(b, triples, paths);
      if (!paths.empty()) pending_paths_error();
      expect_punct("]");
      last_was_property_list_ = true;
    }
    return b;
  }
  void pending_paths_error() { fail("property paths inside '[ ]' are not supported"); }

  TermPattern collection(std::vector<TriplePattern>& triples) {
    Depth d(*this);
    expect_punct("(");
    std::vector<TermPattern> items;
    while (!accept_punct(")")) {
      if (lx_.peek().kind == Tok::End) fail("unexpected end of the query, expected ')'");
      items.push_back(object_node(triples));
    }
    if (items.empty()) return TermPattern::iri(std::string(vocab::kRdfNil));
    std::vector<TermPattern> cells;
    for (std::size_t i = 0; i < items.size(); ++i) cells.push_back({TermPattern::Kind::Blank, fresh_blank(), {}, {}});
    for (std::size_t i = 0; i < items.size(); ++i) {
      triples.push_back({cells[i], TermPattern::iri(std::string(vocab::kRdfFirst)), items[i]});
      triples.push_back({cells[i], TermPattern::iri(std::string(vocab::kRdfRest)),
                         i + 1 < items.size() ? cells[i + 1] : TermPattern::iri(std::string(vocab::kRdfNil))});
    }
    return cells[0];
  }

  // A variable, IRI, blank node, literal, "<<( )>>" triple term or "<< >>"
  // reified triple (the latter adds its rdf:reifies triple to `triples`).
  TermPattern term_or_quoted(bool allow_vars, std::vector<TriplePattern>* triples = nullptr) {
    const Token& t = lx_.peek();
    if (t.kind == Tok::Var) {
      if (!allow_vars) fail("a variable is not allowed here");
      return TermPattern::var(lx_.next().text);
    }
    if (t.kind == Tok::Iri || t.kind == Tok::PName) return TermPattern::iri(iri());
    if (t.kind == Tok::Blank) return {TermPattern::Kind::Blank, lx_.next().text, {}, {}};
    if (punct_is(t, "[")) {
      lx_.next();
      expect_punct("]");
      return {TermPattern::Kind::Blank, fresh_blank(), {}, {}};
    }
    if (punct_is(t, "<<(")) {
      Depth d(*this);
      lx_.next();
      auto tp = std::make_shared<TriplePattern>();
      tp->subject = term_or_quoted(allow_vars);
      if (tp->subject.kind == TermPattern::Kind::Literal) fail("a literal cannot be a subject");
      tp->predicate = verb_simple(allow_vars);
      tp->object = term_or_quoted(allow_vars);
      expect_punct(")>>");
      return {TermPattern::Kind::Triple, {}, {}, std::move(tp)};
    }
    if (punct_is(t, "<<")) {
      if (!triples) fail("a reified triple is not allowed here");
      Depth d(*this);
      lx_.next();
      TriplePattern inner;
      inner.subject = term_or_quoted(allow_vars, triples);
      inner.predicate = verb_simple(allow_vars);
      inner.object = term_or_quoted(allow_vars, triples);
      TermPattern r{TermPattern::Kind::Blank, fresh_blank(), {}, {}};
      if (accept_punct("~")) {
        if (!punct_is(lx_.peek(), ">>")) r = term_or_quoted(allow_vars);
      }
      expect_punct(">>");
      reify(inner, r, *triples);
      return r;
    }
    if (auto lit = literal()) {
      TermPattern p;
      p.kind = TermPattern::Kind::Literal;
      p.literal = std::move(*lit);
      p.text = p.literal->text();
      return p;
    }
    fail("expected a variable, an IRI, a blank node or a literal");
  }

  TermPattern verb_simple(bool allow_vars) {
    const Token& t = lx_.peek();
    if (t.kind == Tok::Word && t.text == "a") {
      lx_.next();
      return TermPattern::iri(std::string(vocab::kRdfType));
    }
    if (t.kind == Tok::Var) {
      if (!allow_vars) fail("a variable is not allowed here");
      return TermPattern::var(lx_.next().text);
    }
    return TermPattern::iri(iri());
  }

  std::optional<RdfTerm> literal() {
    const Token& t = lx_.peek();
    bool negative = false;
    if ((punct_is(t, "-") || punct_is(t, "+"))) {
      negative = t.text == "-";
      lx_.next();
      const Token& n = lx_.peek();
      if (n.kind != Tok::Integer && n.kind != Tok::Decimal && n.kind != Tok::Double) fail("expected a number after the sign");
    }
    const Token& n = lx_.peek();
    auto sign = [&](std::string s) { return negative ? "-" + s : s; };
    if (n.kind == Tok::Integer) return RdfTerm::typed_unchecked(sign(lx_.next().text), std::string(vocab::kXsdInteger));
    if (n.kind == Tok::Decimal) return RdfTerm::typed_unchecked(sign(lx_.next().text), std::string(vocab::kXsdDecimal));
    if (n.kind == Tok::Double) return RdfTerm::typed_unchecked(sign(lx_.next().text), std::string(vocab::kXsdDouble));
    if (word_is(n, "TRUE") || word_is(n, "FALSE")) {
      std::string v = ov::util::ascii_lower(lx_.next().text);
      return RdfTerm::typed_unchecked(v, std::string(vocab::kXsdBoolean));
    }
    if (n.kind != Tok::String) return std::nullopt;
    std::string value = lx_.next().text;
    const Token& after = lx_.peek();
    if (after.kind == Tok::LangTag) {
      std::string tag = lx_.next().text;
      std::optional<Direction> dir;
      if (auto dd = tag.find("--"); dd != std::string::npos) {
        std::string d = tag.substr(dd + 2);
        if (d == "ltr") dir = Direction::Ltr;
        else if (d == "rtl") dir = Direction::Rtl;
        else fail("base direction must be 'ltr' or 'rtl'");
        tag = tag.substr(0, dd);
      }
      if (!is_well_formed_language_tag(tag)) fail(fmt::format("language tag '{}' is not well-formed BCP 47", tag));
      return dir ? RdfTerm::dir_lang_unchecked(std::move(value), ov::util::ascii_lower(tag), *dir)
                 : RdfTerm::lang_unchecked(std::move(value), ov::util::ascii_lower(tag));
    }
    if (accept_punct("^^")) return RdfTerm::typed_unchecked(std::move(value), iri());
    return RdfTerm::simple_literal(std::move(value));
  }

  // -------------------------------------------------------------- paths
  PropertyPath path_alternative() {
    Depth d(*this);
    PropertyPath p = path_sequence();
    while (accept_punct("|")) {
      PropertyPath alt;
      alt.kind = PropertyPath::Kind::Alternative;
      alt.operands.push_back(std::move(p));
      alt.operands.push_back(path_sequence());
      p = std::move(alt);
    }
    return p;
  }
  PropertyPath path_sequence() {
    PropertyPath p = path_elt_or_inverse();
    while (accept_punct("/")) {
      PropertyPath seq;
      seq.kind = PropertyPath::Kind::Sequence;
      seq.operands.push_back(std::move(p));
      seq.operands.push_back(path_elt_or_inverse());
      p = std::move(seq);
    }
    return p;
  }
  PropertyPath path_elt_or_inverse() {
    if (accept_punct("^")) {
      PropertyPath inv;
      inv.kind = PropertyPath::Kind::Inverse;
      inv.operands.push_back(path_elt());
      return inv;
    }
    return path_elt();
  }
  PropertyPath path_elt() {
    PropertyPath p = path_primary();
    const Token& t = lx_.peek();
    PropertyPath::Kind mod;
    if (punct_is(t, "*")) mod = PropertyPath::Kind::ZeroOrMore;
    else if (punct_is(t, "+")) mod = PropertyPath::Kind::OneOrMore;
    else if (punct_is(t, "?")) mod = PropertyPath::Kind::ZeroOrOne;
    else return p;
    lx_.next();
    PropertyPath m;
    m.kind = mod;
    m.operands.push_back(std::move(p));
    return m;
  }
  PropertyPath path_primary() {
    const Token& t = lx_.peek();
    if (t.kind == Tok::Word && t.text == "a") {
      lx_.next();
      return iri_path(std::string(vocab::kRdfType));
    }
    if (accept_punct("(")) {
      PropertyPath p = path_alternative();
      expect_punct(")");
      return p;
    }
    if (accept_punct("!")) {
      std::vector<std::string> fwd, inv;
      auto one = [&] {
        bool inverse = accept_punct("^");
        std::string i;
        if (lx_.peek().kind == Tok::Word && lx_.peek().text == "a") {
          lx_.next();
          i = std::string(vocab::kRdfType);
        } else {
          i = iri();
        }
        (inverse ? inv : fwd).push_back(std::move(i));
      };
      if (accept_punct("(")) {
        if (!punct_is(lx_.peek(), ")")) {
          one();
          while (accept_punct("|")) one();
        }
        expect_punct(")");
      } else {
        one();
      }
      PropertyPath f;
      f.kind = PropertyPath::Kind::Negated;
      f.negated = std::move(fwd);
      if (inv.empty()) return f;
      PropertyPath b;
      b.kind = PropertyPath::Kind::Negated;
      b.negated = std::move(inv);
      PropertyPath ib;
      ib.kind = PropertyPath::Kind::Inverse;
      ib.operands.push_back(std::move(b));
      if (f.negated.empty()) return ib;
      PropertyPath alt;
      alt.kind = PropertyPath::Kind::Alternative;
      alt.operands.push_back(std::move(f));
      alt.operands.push_back(std::move(ib));
      return alt;
    }
    return iri_path(iri());
  }
  static PropertyPath iri_path(std::string i) {
    PropertyPath p;
    p.kind = PropertyPath::Kind::Iri;
    p.iri = std::move(i);
    return p;
  }

  // -------------------------------------------------------- expressions
  Expr expression() {
    Depth d(*this);
    Expr e = and_expr();
    while (accept_punct("||")) e = make(Expr::Kind::Or, {std::move(e), and_expr()});
    return e;
  }
  Expr and_expr() {
    Expr e = relational();
    while (accept_punct("&&")) e = make(Expr::Kind::And, {std::move(e), relational()});
    return e;
  }
  Expr relational() {
    Expr e = additive();
    const Token& t = lx_.peek();
    auto bin = [&](Expr::Kind k) {
      lx_.next();
      return make(k, {std::move(e), additive()});
    };
    if (punct_is(t, "=")) return bin(Expr::Kind::Equal);
    if (punct_is(t, "!=")) return make(Expr::Kind::Not, {bin(Expr::Kind::Equal)});
    if (punct_is(t, "<")) return bin(Expr::Kind::Less);
    if (punct_is(t, "<=")) return bin(Expr::Kind::LessEq);
    if (punct_is(t, ">")) return bin(Expr::Kind::Greater);
    if (punct_is(t, ">=")) return bin(Expr::Kind::GreaterEq);
    if (word_is(t, "IN")) {
      lx_.next();
      return in_list(std::move(e));
    }
    if (word_is(t, "NOT")) {
      lx_.next();
      expect_word("IN");
      return make(Expr::Kind::Not, {in_list(std::move(e))});
    }
    return e;
  }
  Expr in_list(Expr left) {
    std::vector<Expr> args{std::move(left)};
    expect_punct("(");
    if (!accept_punct(")")) {
      do args.push_back(expression());
      while (accept_punct(","));
      expect_punct(")");
    }
    return make(Expr::Kind::In, std::move(args));
  }
  Expr additive() {
    Expr e = multiplicative();
    while (true) {
      const Token& t = lx_.peek();
      if (punct_is(t, "+")) {
        lx_.next();
        e = make(Expr::Kind::Add, {std::move(e), multiplicative()});
      } else if (punct_is(t, "-")) {
        lx_.next();
        e = make(Expr::Kind::Subtract, {std::move(e), multiplicative()});
      } else {
        return e;
      }
    }
  }
  Expr multiplicative() {
    Expr e = unary();
    while (true) {
      if (accept_punct("*")) e = make(Expr::Kind::Multiply, {std::move(e), unary()});
      else if (accept_punct("/")) e = make(Expr::Kind::Divide, {std::move(e), unary()});
      else return e;
    }
  }
  Expr unary() {
    Depth d(*this);
    if (accept_punct("!")) return make(Expr::Kind::Not, {unary()});
    if (accept_punct("+")) return make(Expr::Kind::UnaryPlus, {unary()});
    if (accept_punct("-")) return make(Expr::Kind::UnaryMinus, {unary()});
    return primary();
  }

  std::vector<Expr> arg_list() {
    std::vector<Expr> args;
    expect_punct("(");
    if (accept_punct(")")) return args;
    accept_word("DISTINCT");
    do args.push_back(expression());
    while (accept_punct(","));
    expect_punct(")");
    return args;
  }

  Expr primary() {
    const Token& t = lx_.peek();
    if (punct_is(t, "(")) return bracketted();
    if (t.kind == Tok::Var) {
      Expr e = make(Expr::Kind::Var);
      e.name = lx_.next().text;
      return e;
    }
    if (t.kind == Tok::Iri || t.kind == Tok::PName) {
      std::string i = iri();
      if (punct_is(lx_.peek(), "(")) {
        bool distinct = false;
        Expr f = make(Expr::Kind::Function);
        f.name = i;
        expect_punct("(");
        if (!accept_punct(")")) {
          distinct = accept_word("DISTINCT");
          do f.args.push_back(expression());
          while (accept_punct(","));
          expect_punct(")");
        }
        if (distinct && !aggregates_allowed_) fail("DISTINCT in a function call that is not an aggregate");
        (void)distinct;
        return f;
      }
      Expr e = make(Expr::Kind::Iri);
      e.name = i;
      return e;
    }
    if (punct_is(t, "<<(")) {
      TermPattern tp = term_or_quoted(true);
      return quoted_to_expr(tp);
    }
    if (t.kind == Tok::Word) {
      std::string up = ov::util::ascii_upper(t.text);
      if (up == "TRUE" || up == "FALSE") {
        Expr e = make(Expr::Kind::Literal);
        e.literal = *literal();
        return e;
      }
      if (up == "EXISTS" || up == "NOT") {
        std::size_t at = t.at;
        lx_.next();
        bool negated = up == "NOT";
        if (negated && !accept_word("EXISTS")) lx_.fail(at, "expected EXISTS after NOT");
        Expr e = make(negated ? Expr::Kind::NotExists : Expr::Kind::Exists);
        e.pattern = std::make_shared<const GraphPattern>(group_graph_pattern());
        return e;
      }
      if (up == "BOUND") {
        lx_.next();
        expect_punct("(");
        Expr e = make(Expr::Kind::Bound);
        e.name = variable();
        expect_punct(")");
        return e;
      }
      if (up == "IF") {
        lx_.next();
        auto args = arg_list();
        if (args.size() != 3) fail("IF takes three arguments");
        return make(Expr::Kind::If, std::move(args));
      }
      if (up == "COALESCE") {
        lx_.next();
        return make(Expr::Kind::Coalesce, arg_list());
      }
      if (up == "SAMETERM") {
        lx_.next();
        auto args = arg_list();
        if (args.size() != 2) fail("sameTerm takes two arguments");
        return make(Expr::Kind::SameTerm, std::move(args));
      }
      if (auto ag = aggregate_names().find(up); ag != aggregate_names().end()) return aggregate(ag->second);
      if (auto b = builtins().find(up); b != builtins().end()) {
        lx_.next();
        std::vector<Expr> args;
        if (up == "BNODE" || up == "RAND" || up == "NOW" || up == "UUID" || up == "STRUUID") {
          expect_punct("(");
          if (!accept_punct(")")) {
            if (up != "BNODE") fail(fmt::format("{} takes no arguments", up));
            args.push_back(expression());
            expect_punct(")");
          }
        } else {
          args = arg_list();
        }
        int n = int(args.size());
        if (n < b->second.min || (b->second.max >= 0 && n > b->second.max))
          fail(fmt::format("{} takes {} arguments", up,
                           b->second.min == b->second.max ? std::to_string(b->second.min)
                                                          : fmt::format("{} to {}", b->second.min, b->second.max)));
        Expr e = make(Expr::Kind::Builtin, std::move(args));
        e.name = up;
        return e;
      }
      fail(fmt::format("unknown function or keyword '{}'", t.text));
    }
    if (auto lit = literal()) {
      Expr e = make(Expr::Kind::Literal);
      e.literal = std::move(*lit);
      return e;
    }
    if (t.kind == Tok::End) fail("unexpected end of the query, expected an expression");
    fail("expected an expression");
  }

  Expr quoted_to_expr(const TermPattern& tp) {
    auto part = [&](const TermPattern& p) -> Expr {
      switch (p.kind) {
        case TermPattern::Kind::Variable: {
          Expr e = make(Expr::Kind::Var);
          e.name = p.text;
          return e;
        }
        case TermPattern::Kind::Iri: {
          Expr e = make(Expr::Kind::Iri);
          e.name = p.text;
          return e;
        }
        case TermPattern::Kind::Literal: {
          Expr e = make(Expr::Kind::Literal);
          e.literal = p.literal;
          return e;
        }
        case TermPattern::Kind::Triple: return quoted_to_expr(p);
        case TermPattern::Kind::Blank: fail("a blank node is not allowed in an expression");
      }
      fail("bad quoted triple");
    };
    Expr e = make(Expr::Kind::Builtin, {part(tp.triple->subject), part(tp.triple->predicate), part(tp.triple->object)});
    e.name = "TRIPLE";
    return e;
  }

  Expr aggregate(Aggregate::Kind kind) {
    std::size_t at = lx_.peek().at;
    std::string name = ov::util::ascii_upper(lx_.next().text);
    if (!aggregates_allowed_) lx_.fail(at, fmt::format("aggregate {} is not allowed here", name));
    aggregates_allowed_ = false;  // no aggregates inside aggregates
    Aggregate a;
    a.kind = kind;
    expect_punct("(");
    a.distinct = accept_word("DISTINCT");
    if (kind == Aggregate::Kind::Count && accept_punct("*")) {
      a.kind = Aggregate::Kind::CountAll;
    } else {
      a.expr = expression();
    }
    if (kind == Aggregate::Kind::GroupConcat && accept_punct(";")) {
      expect_word("SEPARATOR");
      expect_punct("=");
      if (lx_.peek().kind != Tok::String) fail("expected the separator string");
      a.separator = lx_.next().text;
    }
    expect_punct(")");
    aggregates_allowed_ = true;
    std::string v = fmt::format("__agg{}", ++hidden_counter_);
    aggregates_.emplace_back(v, std::move(a));
    Expr e = make(Expr::Kind::Var);
    e.name = v;
    return e;
  }


  // ------------------------------------------------------------ updates
 public:
  Update update() {
    Update u;
    prologue();
    while (lx_.peek().kind != Tok::End) {
      update_operation(u);
      if (!accept_punct(";")) break;
      prologue();
    }
    if (lx_.peek().kind != Tok::End) fail("unexpected text after the update");
    return u;
  }

 private:
  std::optional<std::string> graph_or_default() {
    if (accept_word("DEFAULT")) return std::nullopt;
    accept_word("GRAPH");
    return iri();
  }

  GraphTarget graph_target() {
    GraphTarget t;
    if (accept_word("DEFAULT")) {
      t.kind = GraphTarget::Kind::Default;
    } else if (accept_word("NAMED")) {
      t.kind = GraphTarget::Kind::Named;
    } else if (accept_word("ALL")) {
      t.kind = GraphTarget::Kind::All;
    } else {
      expect_word("GRAPH");
      t.kind = GraphTarget::Kind::Iri;
      t.iri = iri();
    }
    return t;
  }

  // "{ triples GRAPH g { triples } ... }" as quads.
  std::vector<QuadPattern> quad_block() {
    expect_punct("{");
    std::vector<QuadPattern> out;
    auto add = [&](std::vector<TriplePattern>& ts, const std::optional<TermPattern>& g) {
      for (auto& t : ts) out.push_back({std::move(t.subject), std::move(t.predicate), std::move(t.object), g});
      ts.clear();
    };
    while (!accept_punct("}")) {
      if (lx_.peek().kind == Tok::End) fail("unexpected end of the update, expected '}'");
      if (accept_word("GRAPH")) {
        TermPattern g = var_or_iri();
        expect_punct("{");
        std::vector<TriplePattern> ts;
        if (!punct_is(lx_.peek(), "}")) triples_template(ts);
        expect_punct("}");
        add(ts, g);
      } else {
        std::vector<TriplePattern> ts;
        triples_template(ts);
        add(ts, std::nullopt);
      }
      accept_punct(".");
    }
    return out;
  }

  static bool has_var(const TermPattern& t) {
    if (t.kind == TermPattern::Kind::Variable) return true;
    if (t.kind == TermPattern::Kind::Triple)
      return has_var(t.triple->subject) || has_var(t.triple->predicate) || has_var(t.triple->object);
    return false;
  }
  static bool has_blank(const TermPattern& t) {
    if (t.kind == TermPattern::Kind::Blank) return true;
    if (t.kind == TermPattern::Kind::Triple)
      return has_blank(t.triple->subject) || has_blank(t.triple->object);
    return false;
  }

  std::vector<QuadPattern> data_block_quads(bool deleting) {
    std::size_t at = lx_.peek().at;
    auto quads = quad_block();
    for (const auto& q : quads) {
      if (has_var(q.subject) || has_var(q.predicate) || has_var(q.object) || (q.graph && has_var(*q.graph)))
        lx_.fail(at, "variables are not allowed in INSERT DATA or DELETE DATA");
      if (deleting && (has_blank(q.subject) || has_blank(q.object)))
        lx_.fail(at, "blank nodes are not allowed in DELETE DATA");
    }
    return quads;
  }

  // The pattern of DELETE WHERE's quads.
  GraphPattern pattern_of(const std::vector<QuadPattern>& quads) {
    GraphPattern out = GraphPattern::unit();
    for (const auto& q : quads) {
      GraphPattern bgp;
      bgp.triples.push_back({q.subject, q.predicate, q.object});
      if (q.graph) {
        GraphPattern g;
        g.kind = GraphPattern::Kind::Graph;
        g.name = *q.graph;
        g.operands.push_back(std::move(bgp));
        out = join(std::move(out), std::move(g));
      } else {
        out = join(std::move(out), std::move(bgp));
      }
    }
    return out;
  }

  void update_operation(Update& u) {
    UpdateOperation op;
    if (accept_word("LOAD")) {
      op.kind = UpdateOperation::Kind::Load;
      op.silent = accept_word("SILENT");
      op.iri = iri();
      if (accept_word("INTO")) {
        expect_word("GRAPH");
        op.into = iri();
      }
    } else if (word_is(lx_.peek(), "CLEAR") || word_is(lx_.peek(), "DROP")) {
      op.kind = word_is(lx_.next(), "CLEAR") ? UpdateOperation::Kind::Clear : UpdateOperation::Kind::Drop;
      op.silent = accept_word("SILENT");
      op.target = graph_target();
    } else if (accept_word("CREATE")) {
      op.kind = UpdateOperation::Kind::Create;
      op.silent = accept_word("SILENT");
      expect_word("GRAPH");
      op.iri = iri();
    } else if (word_is(lx_.peek(), "ADD") || word_is(lx_.peek(), "COPY") || word_is(lx_.peek(), "MOVE")) {
      std::string verb = ov::util::ascii_upper(lx_.next().text);
      bool silent = accept_word("SILENT");
      auto from = graph_or_default();
      expect_word("TO");
      auto to = graph_or_default();
      if (from == to) {
        // A graph onto itself changes nothing; the operation still counts.
        UpdateOperation noop;
        noop.kind = UpdateOperation::Kind::InsertData;
        u.operations.push_back(std::move(noop));
        return;
      }
      auto target_of = [](const std::optional<std::string>& g) {
        GraphTarget t;
        t.kind = g ? GraphTarget::Kind::Iri : GraphTarget::Kind::Default;
        if (g) t.iri = *g;
        return t;
      };
      if (verb != "ADD") {
        UpdateOperation drop;
        drop.kind = UpdateOperation::Kind::Drop;
        drop.silent = true;
        drop.target = target_of(to);
        u.operations.push_back(std::move(drop));
      }
      UpdateOperation ins;
      ins.kind = UpdateOperation::Kind::DeleteInsert;
      ins.silent = silent;
      QuadPattern q{TermPattern::var("s"), TermPattern::var("p"), TermPattern::var("o"), std::nullopt};
      if (to) q.graph = TermPattern::iri(*to);
      ins.insert_template.push_back(q);
      GraphPattern bgp;
      bgp.triples.push_back({TermPattern::var("s"), TermPattern::var("p"), TermPattern::var("o")});
      if (from) {
        GraphPattern g;
        g.kind = GraphPattern::Kind::Graph;
        g.name = TermPattern::iri(*from);
        g.operands.push_back(std::move(bgp));
        ins.where = std::move(g);
      } else {
        ins.where = std::move(bgp);
      }
      u.operations.push_back(std::move(ins));
      if (verb == "MOVE") {
        UpdateOperation drop;
        drop.kind = UpdateOperation::Kind::Drop;
        drop.silent = silent;
        drop.target = target_of(from);
        op = std::move(drop);
      } else {
        return;
      }
    } else if (accept_word("INSERT")) {
      if (accept_word("DATA")) {
        op.kind = UpdateOperation::Kind::InsertData;
        op.data = data_block_quads(false);
      } else {
        modify(op, true);
      }
    } else {
      modify(op, false);
    }
    u.operations.push_back(std::move(op));
  }

  // [WITH g] DELETE {..} [INSERT {..}] | INSERT {..}, USING ..., WHERE {..};
  // also DELETE DATA and DELETE WHERE. An INSERT keyword may already be taken.
  void modify(UpdateOperation& op, bool insert_taken) {
    op.kind = UpdateOperation::Kind::DeleteInsert;
    std::optional<std::string> with;
    if (!insert_taken && accept_word("WITH")) with = iri();
    if (insert_taken || accept_word("INSERT")) {
      op.insert_template = quad_block();
    } else if (accept_word("DELETE")) {
      if (accept_word("DATA")) {
        if (with) fail("WITH cannot precede DELETE DATA");
        op.kind = UpdateOperation::Kind::DeleteData;
        op.data = data_block_quads(true);
        return;
      }
      if (accept_word("WHERE")) {
        if (with) fail("WITH cannot precede DELETE WHERE");
        op.delete_template = quad_block();
        for (const auto& q : op.delete_template)
          if (has_blank(q.subject) || has_blank(q.object)) fail("blank nodes are not allowed in DELETE WHERE");
        op.where = pattern_of(op.delete_template);
        return;
      }
      op.delete_template = quad_block();
      if (accept_word("INSERT")) op.insert_template = quad_block();
    } else {
      fail("expected an update operation");
    }
    while (accept_word("USING")) {
      accept_word("NAMED");
      (void)iri();
    }
    expect_word("WHERE");
    op.where = group_graph_pattern();
    if (with) {
      for (auto* tmpl : {&op.delete_template, &op.insert_template})
        for (auto& q : *tmpl)
          if (!q.graph) q.graph = TermPattern::iri(*with);
    }
  }

  Lexer lx_;
  std::optional<std::string> base_;
  std::unordered_map<std::string, std::string> prefixes_;
  int depth_ = 0;
  std::uint64_t blank_counter_ = 0;
  std::uint64_t hidden_counter_ = 0;
  bool aggregates_allowed_ = false;
  bool last_was_property_list_ = false;
  std::vector<std::pair<std::string, Aggregate>> aggregates_;
};

void add_once(std::vector<std::string>& out, const std::string& v) {
  if (is_hidden_variable(v)) return;
  if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
}

void term_vars(const TermPattern& t, std::vector<std::string>& out) {
  if (t.kind == TermPattern::Kind::Variable) add_once(out, t.text);
  if (t.kind == TermPattern::Kind::Triple) {
    term_vars(t.triple->subject, out);
    term_vars(t.triple->predicate, out);
    term_vars(t.triple->object, out);
  }
}

void walk(const GraphPattern& p, std::vector<std::string>& out) {
  using K = GraphPattern::Kind;
  switch (p.kind) {
    case K::Bgp:
      for (const auto& t : p.triples) {
        term_vars(t.subject, out);
        term_vars(t.predicate, out);
        term_vars(t.object, out);
      }
      return;
    case K::Path:
      term_vars(p.subject, out);
      term_vars(p.object, out);
      return;
    case K::Graph:
      term_vars(p.name, out);
      for (const auto& o : p.operands) walk(o, out);
      return;
    case K::Extend:
      walk(p.operands[0], out);
      add_once(out, p.variable);
      return;
    case K::Minus:
      walk(p.operands[0], out);
      return;
    case K::Values:
      for (const auto& v : p.variables) add_once(out, v);
      return;
    case K::Project:
      for (const auto& v : p.variables) add_once(out, v);
      return;
    case K::Group:
      for (const auto& v : p.variables) add_once(out, v);
      for (const auto& [v, a] : p.aggregates) add_once(out, v);
      return;
    case K::Service:
      term_vars(p.name, out);
      for (const auto& o : p.operands) walk(o, out);
      return;
    default:
      for (const auto& o : p.operands) walk(o, out);
      return;
  }
}

std::pair<std::size_t, std::size_t> line_col(std::string_view in, std::size_t at) {
  std::size_t line = 1, col = 1;
  for (std::size_t i = 0; i < std::min(at, in.size()); ++i) {
    if (in[i] == '\n') {
      ++line;
      col = 1;
    } else if ((static_cast<unsigned char>(in[i]) & 0xC0) != 0x80) {
      ++col;
    }
  }
  return {line, col};
}

}  // namespace

std::vector<std::string> in_scope_variables(const GraphPattern& p) {
  std::vector<std::string> out;
  walk(p, out);
  return out;
}

ov::Result<Update> parse_update(std::string_view text) {
  if (!ov::util::valid_utf8(text)) return ov::Error("the update is not valid UTF-8");
  try {
    return Parser(text).update();
  } catch (const Fault& f) {
    auto [l, c] = line_col(text, f.at);
    return ov::Error(fmt::format("at line {} column {}: {}", l, c, f.what));
  }
}

ov::Result<Query> parse_query(std::string_view text) {
  if (!ov::util::valid_utf8(text)) return ov::Error("the query is not valid UTF-8");
  try {
    return Parser(text).query();
  } catch (const Fault& f) {
    auto [l, c] = line_col(text, f.at);
    return ov::Error(fmt::format("at line {} column {}: {}", l, c, f.what));
  }
}

}  // namespace ov::rdf::sparql
