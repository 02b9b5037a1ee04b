// PromQL lexer (whole token list first) and recursive-descent parser.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "ov/tsdb/promql.hpp"
#include "ov/util/float_text.hpp"

namespace ov::tsdb {

namespace {

const char* kind_name(TokenKind k) {
  static const char* const names[] = {"Ident", "Number", "Duration", "Str",   "LBrace", "RBrace", "LParen",
                                      "RParen", "LBracket", "RBracket", "Comma", "Eq",     "Ne",     "Re",
                                      "Nre",   "Plus",   "Minus",    "Star",  "Slash",  "Percent", "Caret",
                                      "EqEq",  "Gt",     "Lt",       "Ge",    "Le"};
  return names[static_cast<int>(k)];
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string hex(std::uint32_t v) {
  static const char* d = "0123456789abcdef";
  std::string s;
  do {
    s.insert(s.begin(), d[v & 15]);
    v >>= 4;
  } while (v);
  return s;
}

// Escaped text for the quoted forms of tokens (control characters escaped).
std::string debug_escape(std::string_view s, char quote) {
  std::string out;
  for (unsigned char c : s) {
    if (c == static_cast<unsigned char>(quote) || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == 0) {
      out += "\\0";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\u{" + hex(c) + "}";
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// A byte read as the character with that code, in the form Some('x').
std::string char_debug(unsigned char c) {
  std::string out = "'";
  if (c == '\'' || c == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(c));
  } else if (c == '\t') {
    out += "\\t";
  } else if (c == '\r') {
    out += "\\r";
  } else if (c == '\n') {
    out += "\\n";
  } else if (c == 0) {
    out += "\\0";
  } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD) {
    out += "\\u{" + hex(c) + "}";
  } else {
    append_utf8(out, c);
  }
  return out + "'";
}

std::string number_debug(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  auto fd = ov::util::shortest_digits(v);
  std::string out = fd.negative ? "-" : "";
  const std::string& d = fd.digits;
  double a = std::fabs(v);
  if (a >= 1e16 || a < 1e-4) {
    out += d[0];
    if (d.size() > 1) out += "." + d.substr(1);
    out += "e" + std::to_string(fd.exponent - 1);
    return out;
  }
  int e = fd.exponent;
  if (e <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-e), '0') + d;
  } else if (static_cast<std::size_t>(e) >= d.size()) {
    out += d + std::string(static_cast<std::size_t>(e) - d.size(), '0') + ".0";
  } else {
    out += d.substr(0, static_cast<std::size_t>(e)) + "." + d.substr(static_cast<std::size_t>(e));
  }
  return out;
}

std::string opt_token(const std::vector<PromqlToken>& toks, std::size_t i) {
  if (i >= toks.size()) return "None";
  return "Some(" + token_display(toks[i]) + ")";
}

bool is_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_unit(unsigned char c) { return c == 'd' || c == 'h' || c == 'm' || c == 's' || c == 'w' || c == 'y'; }

bool valid_decimal(std::string_view s) {
  // digits [. digits] [e [+-] digits], with at least one digit in the mantissa
  std::size_t i = 0, mant = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++mant;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++mant;
  }
  if (mant == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t ed = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++ed;
    if (ed == 0) return false;
  }
  return i == s.size();
}

}  // namespace

bool PromqlToken::operator==(const PromqlToken& o) const {
  if (kind != o.kind) return false;
  switch (kind) {
    case TokenKind::Ident:
    case TokenKind::Str: return text == o.text;
    case TokenKind::Number: return number == o.number;
    case TokenKind::Duration: return nanos == o.nanos;
    default: return true;
  }
}

std::string token_display(const PromqlToken& t) {
  std::string n = kind_name(t.kind);
  switch (t.kind) {
    case TokenKind::Ident:
    case TokenKind::Str: return n + "(\"" + debug_escape(t.text, '"') + "\")";
    case TokenKind::Number: return n + "(" + number_debug(t.number) + ")";
    case TokenKind::Duration: return n + "(" + std::to_string(t.nanos) + ")";
    default: return n;
  }
}

Result<std::vector<PromqlToken>> lex_promql(std::string_view s) {
  std::vector<PromqlToken> out;
  std::size_t i = 0;
  auto simple = [&](TokenKind k, std::size_t len) {
    PromqlToken t;
    t.kind = k;
    out.push_back(std::move(t));
    i += len;
  };
  auto unexpected = [&](std::size_t at) {
    std::string m = "unexpected character '";
    unsigned char c = s[at];
    if (c < 0x80) m.push_back(static_cast<char>(c));
    else append_utf8(m, c);
    return Error(m + "' at offset " + std::to_string(at));
  };
  while (i < s.size()) {
    unsigned char c = s[i];
    unsigned char nx = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
    bool has_nx = i + 1 < s.size();
    switch (c) {
      case '\t': case '\n': case '\f': case '\r': case ' ': ++i; continue;
      case '!':
        if (has_nx && nx == '=') simple(TokenKind::Ne, 2);
        else if (has_nx && nx == '~') simple(TokenKind::Nre, 2);
        else return unexpected(i);
        continue;
      case '=':
        if (has_nx && nx == '=') simple(TokenKind::EqEq, 2);
        else if (has_nx && nx == '~') simple(TokenKind::Re, 2);
        else simple(TokenKind::Eq, 1);
        continue;
      case '<': simple(has_nx && nx == '=' ? TokenKind::Le : TokenKind::Lt, has_nx && nx == '=' ? 2 : 1); continue;
      case '>': simple(has_nx && nx == '=' ? TokenKind::Ge : TokenKind::Gt, has_nx && nx == '=' ? 2 : 1); continue;
      case '(': simple(TokenKind::LParen, 1); continue;
      case ')': simple(TokenKind::RParen, 1); continue;
      case '{': simple(TokenKind::LBrace, 1); continue;
      case '}': simple(TokenKind::RBrace, 1); continue;
      case '[': simple(TokenKind::LBracket, 1); continue;
      case ']': simple(TokenKind::RBracket, 1); continue;
      case ',': simple(TokenKind::Comma, 1); continue;
      case '+': simple(TokenKind::Plus, 1); continue;
      case '-': simple(TokenKind::Minus, 1); continue;
      case '*': simple(TokenKind::Star, 1); continue;
      case '/': simple(TokenKind::Slash, 1); continue;
      case '%': simple(TokenKind::Percent, 1); continue;
      case '^': simple(TokenKind::Caret, 1); continue;
      default: break;
    }
    if (c == '"' || c == '\'') {
      std::string text;
      std::size_t j = i + 1;
      bool closed = false;
      while (j < s.size()) {
        char b = s[j];
        if (b == static_cast<char>(c)) {
          closed = true;
          ++j;
          break;
        }
        if (b == '\\') {
          if (j + 1 >= s.size()) return Error("unterminated escape in string literal");
          char e = s[j + 1];
          text.push_back(e == 'n' ? '\n' : e == 't' ? '\t' : e);
          j += 2;
          continue;
        }
        text.push_back(b);
        ++j;
      }
      if (!closed) return Error("unterminated string literal");
      PromqlToken t;
      t.kind = TokenKind::Str;
      t.text = std::move(text);
      out.push_back(std::move(t));
      i = j;
      continue;
    }
    if (is_letter(c) || c == '_' || c == ':') {
      std::size_t j = i;
      while (j < s.size() && (is_letter(s[j]) || is_digit(s[j]) || s[j] == '_' || s[j] == ':')) ++j;
      PromqlToken t;
      t.kind = TokenKind::Ident;
      t.text = std::string(s.substr(i, j - i));
      out.push_back(std::move(t));
      i = j;
      continue;
    }
    if (is_digit(c) || (c == '.' && has_nx && is_digit(nx))) {
      std::size_t j = i;
      bool point = false, expo = false;
      while (j < s.size()) {
        unsigned char b = s[j];
        if (is_digit(b)) {
          ++j;
        } else if (b == '.') {
          point = true;
          ++j;
        } else if ((b == 'e' || b == 'E') && j + 1 < s.size() &&
                   (s[j + 1] == '+' || s[j + 1] == '-' || is_digit(s[j + 1]))) {
          expo = true;
          j += 2;
        } else {
          break;
        }
      }
      if (!point && !expo && j < s.size() && is_unit(s[j])) {
        // Duration: groups of digits, each followed by a unit.
        std::int64_t total = 0;
        std::size_t k = i;
        bool first = true;
        for (;;) {
          std::size_t d0 = k;
          while (k < s.size() && is_digit(s[k])) ++k;
          std::int64_t mag = 0;
          for (std::size_t q = d0; q < k; ++q) {
            if (__builtin_mul_overflow(mag, 10, &mag) || __builtin_add_overflow(mag, s[q] - '0', &mag))
              return Error("invalid duration magnitude");
          }
          std::int64_t unit = 0;
          if (k >= s.size()) return Error("invalid duration unit 'None'");
          unsigned char u = s[k];
          if (u == 'm' && k + 1 < s.size() && s[k + 1] == 's') {
            unit = 1'000'000;
            k += 2;
          } else {
            switch (u) {
              case 's': unit = 1'000'000'000; break;
              case 'm': unit = 60'000'000'000; break;
              case 'h': unit = 3'600'000'000'000; break;
              case 'd': unit = 86'400'000'000'000; break;
              case 'w': unit = 604'800'000'000'000; break;
              case 'y': unit = 31'536'000'000'000'000; break;
              default: return Error("invalid duration unit 'Some(" + char_debug(u) + ")'");
            }
            ++k;
          }
          (void)first;
          first = false;
          std::int64_t part = 0;
          if (__builtin_mul_overflow(mag, unit, &part) || __builtin_add_overflow(total, part, &total))
            return Error("invalid duration magnitude");
          if (!(k < s.size() && is_digit(s[k]))) break;
        }
        PromqlToken t;
        t.kind = TokenKind::Duration;
        t.nanos = total;
        out.push_back(std::move(t));
        i = k;
        continue;
      }
      std::string text(s.substr(i, j - i));
      if (!valid_decimal(text)) return Error("invalid number '" + text + "'");
      errno = 0;
      double v = std::strtod(text.c_str(), nullptr);
      PromqlToken t;
      t.kind = TokenKind::Number;
      t.number = v;
      out.push_back(std::move(t));
      i = j;
      continue;
    }
    return unexpected(i);
  }
  return out;
}

// ------------------------------------------------------------ parser

namespace {

using E = PromqlExpr;

struct P {
  PromqlExpr e;
  unsigned depth = 1;  // height of the tree, bounded so evaluation cannot overflow the stack
};

bool agg_name(const std::string& s, AggOp& op) {
  static const std::pair<const char*, AggOp> names[] = {
      {"sum", AggOp::Sum},       {"avg", AggOp::Avg},         {"min", AggOp::Min},
      {"max", AggOp::Max},       {"count", AggOp::Count},     {"stddev", AggOp::Stddev},
      {"stdvar", AggOp::Stdvar}, {"topk", AggOp::Topk},       {"bottomk", AggOp::Bottomk},
      {"quantile", AggOp::Quantile}, {"count_values", AggOp::CountValues}};
  for (auto& [n, o] : names)
    if (s == n) {
      op = o;
      return true;
    }
  return false;
}

class Parser {
 public:
  explicit Parser(std::vector<PromqlToken> t) : toks_(std::move(t)) {}

  Result<PromqlExpr> parse() {
    OV_ASSIGN_OR_RETURN(P p, or_expr(0));
    if (i_ < toks_.size()) return Error("trailing tokens after expression (at token " + std::to_string(i_) + ")");
    return std::move(p.e);
  }

 private:
  const PromqlToken* cur() const { return i_ < toks_.size() ? &toks_[i_] : nullptr; }
  bool is(TokenKind k) const { return cur() && cur()->kind == k; }
  bool is_ident(const char* w) const { return is(TokenKind::Ident) && cur()->text == w; }
  Status expect(TokenKind k) {
    if (!is(k)) return Error(std::string("expected ") + kind_name(k) + " at token " + std::to_string(i_));
    ++i_;
    return {};
  }
  Status deeper(unsigned level) const {
    if (level >= kPromqlMaxDepth) return Error("query nests too deeply (limit " + std::to_string(kPromqlMaxDepth) + ")");
    return {};
  }

  Result<P> fold(P l, BinOp op, bool rb, std::optional<VectorMatching> m, P r) {
    P out;
    out.depth = 1 + std::max(l.depth, r.depth);
    OV_TRY(deeper(out.depth));
    out.e.kind = E::Kind::Binary;
    out.e.op = op;
    out.e.return_bool = rb;
    out.e.matching = std::move(m);
    out.e.lhs = std::make_unique<E>(std::move(l.e));
    out.e.rhs = std::make_unique<E>(std::move(r.e));
    return out;
  }

  Result<std::vector<std::string>> label_list() {
    std::vector<std::string> out;
    if (is(TokenKind::RParen)) return out;
    for (;;) {
      if (!is(TokenKind::Ident)) return Error("expected label name, got " + opt_token(toks_, i_));
      out.push_back(cur()->text);
      ++i_;
      if (is(TokenKind::Comma)) {
        ++i_;
        continue;
      }
      return out;
    }
  }

  Result<std::optional<VectorMatching>> modifier() {
    std::optional<VectorMatching> m;
    if (is_ident("on") || is_ident("ignoring")) {
      VectorMatching vm;
      vm.on = cur()->text == "on";
      ++i_;
      OV_TRY(expect(TokenKind::LParen));
      OV_ASSIGN_OR_RETURN(vm.labels, label_list());
      OV_TRY(expect(TokenKind::RParen));
      if (is_ident("group_left") || is_ident("group_right"))
        return Error("group_left/group_right (many-to-one) not yet supported (OV-172 follow-up)");
      m = std::move(vm);
    }
    return m;
  }

  template <class Next, class OpOf>
  Result<P> binary_level(unsigned d, Next next, OpOf op_of, bool comparison) {
    OV_ASSIGN_OR_RETURN(P l, next(d));
    for (;;) {
      std::optional<BinOp> op = op_of();
      if (!op) return l;
      ++i_;
      bool rb = false;
      if (comparison && is_ident("bool")) {
        rb = true;
        ++i_;
      }
      OV_ASSIGN_OR_RETURN(auto m, modifier());
      OV_ASSIGN_OR_RETURN(P r, next(d));
      OV_ASSIGN_OR_RETURN(l, fold(std::move(l), *op, rb, std::move(m), std::move(r)));
    }
  }

  Result<P> or_expr(unsigned d) {
    OV_TRY(deeper(d));
    return binary_level(d + 1, [&](unsigned dd) { return and_expr(dd); },
                        [&]() -> std::optional<BinOp> {
                          if (is_ident("or")) return BinOp::Or;
                          return std::nullopt;
                        },
                        false);
  }
  Result<P> and_expr(unsigned d) {
    return binary_level(d, [&](unsigned dd) { return cmp_expr(dd); },
                        [&]() -> std::optional<BinOp> {
                          if (is_ident("and")) return BinOp::And;
                          if (is_ident("unless")) return BinOp::Unless;
                          return std::nullopt;
                        },
                        false);
  }
  Result<P> cmp_expr(unsigned d) {
    return binary_level(d, [&](unsigned dd) { return add_expr(dd); },
                        [&]() -> std::optional<BinOp> {
                          if (!cur()) return std::nullopt;
                          switch (cur()->kind) {
                            case TokenKind::EqEq: return BinOp::Eq;
                            case TokenKind::Ne: return BinOp::Ne;
                            case TokenKind::Gt: return BinOp::Gt;
                            case TokenKind::Lt: return BinOp::Lt;
                            case TokenKind::Ge: return BinOp::Ge;
                            case TokenKind::Le: return BinOp::Le;
                            default: return std::nullopt;
                          }
                        },
                        true);
  }
  Result<P> add_expr(unsigned d) {
    return binary_level(d, [&](unsigned dd) { return mul_expr(dd); },
                        [&]() -> std::optional<BinOp> {
                          if (is(TokenKind::Plus)) return BinOp::Add;
                          if (is(TokenKind::Minus)) return BinOp::Sub;
                          return std::nullopt;
                        },
                        false);
  }
  Result<P> mul_expr(unsigned d) {
    return binary_level(d, [&](unsigned dd) { return pow_expr(dd); },
                        [&]() -> std::optional<BinOp> {
                          if (is(TokenKind::Star)) return BinOp::Mul;
                          if (is(TokenKind::Slash)) return BinOp::Div;
                          if (is(TokenKind::Percent)) return BinOp::Mod;
                          return std::nullopt;
                        },
                        false);
  }
  Result<P> pow_expr(unsigned d) {
    OV_ASSIGN_OR_RETURN(P l, unary(d));
    if (!is(TokenKind::Caret)) return l;
    ++i_;
    OV_ASSIGN_OR_RETURN(auto m, modifier());
    OV_TRY(deeper(d + 1));
    OV_ASSIGN_OR_RETURN(P r, pow_expr(d + 1));
    return fold(std::move(l), BinOp::Pow, false, std::move(m), std::move(r));
  }
  Result<P> unary(unsigned d) {
    OV_TRY(deeper(d));
    if (is(TokenKind::Plus)) {
      ++i_;
      return unary(d + 1);
    }
    if (is(TokenKind::Minus)) {
      ++i_;
      OV_ASSIGN_OR_RETURN(P inner, unary(d + 1));
      P out;
      out.depth = inner.depth + 1;
      OV_TRY(deeper(out.depth));
      out.e.kind = E::Kind::Neg;
      out.e.expr = std::make_unique<E>(std::move(inner.e));
      return out;
    }
    return atom(d);
  }

  Result<P> atom(unsigned d) {
    const PromqlToken* t = cur();
    if (!t) return Error("unexpected token None at atom position");
    P out;
    switch (t->kind) {
      case TokenKind::Number:
        out.e.kind = E::Kind::NumberLiteral;
        out.e.number = t->number;
        ++i_;
        return out;
      case TokenKind::Str:
        out.e.kind = E::Kind::StringLiteral;
        out.e.text = t->text;
        ++i_;
        return out;
      case TokenKind::LParen: {
        ++i_;
        OV_ASSIGN_OR_RETURN(P inner, or_expr(d + 1));
        OV_TRY(expect(TokenKind::RParen));
        return inner;
      }
      case TokenKind::LBrace: return selector(std::nullopt);
      case TokenKind::Ident: {
        AggOp op;
        if (agg_name(t->text, op)) return aggregation(op, d);
        std::string name = t->text;
        ++i_;
        if (is(TokenKind::LParen)) return call(std::move(name), d);
        return selector(std::move(name));
      }
      default: return Error("unexpected token " + opt_token(toks_, i_) + " at atom position");
    }
  }

  Result<std::optional<std::pair<bool, std::vector<std::string>>>> grouping_clause() {
    if (!(is_ident("by") || is_ident("without"))) return std::optional<std::pair<bool, std::vector<std::string>>>();
    bool by = cur()->text == "by";
    ++i_;
    OV_TRY(expect(TokenKind::LParen));
    OV_ASSIGN_OR_RETURN(auto labels, label_list());
    OV_TRY(expect(TokenKind::RParen));
    return std::optional<std::pair<bool, std::vector<std::string>>>(std::make_pair(by, std::move(labels)));
  }

  Result<P> aggregation(AggOp op, unsigned d) {
    ++i_;
    OV_ASSIGN_OR_RETURN(auto before, grouping_clause());
    OV_TRY(expect(TokenKind::LParen));
    P out;
    out.e.kind = E::Kind::Aggregate;
    out.e.agg = op;
    unsigned h = 0;
    if (op == AggOp::Topk || op == AggOp::Bottomk || op == AggOp::Quantile || op == AggOp::CountValues) {
      OV_ASSIGN_OR_RETURN(P param, or_expr(d + 1));
      OV_TRY(expect(TokenKind::Comma));
      h = param.depth;
      out.e.param = std::make_unique<E>(std::move(param.e));
    }
    OV_ASSIGN_OR_RETURN(P operand, or_expr(d + 1));
    OV_TRY(expect(TokenKind::RParen));
    h = std::max(h, operand.depth);
    out.e.expr = std::make_unique<E>(std::move(operand.e));
    if (!before) {
      OV_ASSIGN_OR_RETURN(before, grouping_clause());
    }
    if (before) {
      out.e.by = before->first;
      out.e.grouping = std::move(before->second);
    }
    out.depth = h + 1;
    OV_TRY(deeper(out.depth));
    return out;
  }

  Result<P> call(std::string name, unsigned d) {
    ++i_;  // '('
    P out;
    out.e.kind = E::Kind::Call;
    out.e.text = std::move(name);
    unsigned h = 0;
    if (is(TokenKind::RParen)) {
      ++i_;
      return out;
    }
    for (;;) {
      OV_ASSIGN_OR_RETURN(P a, or_expr(d + 1));
      h = std::max(h, a.depth);
      out.e.args.push_back(std::move(a.e));
      if (is(TokenKind::Comma)) {
        ++i_;
        continue;
      }
      break;
    }
    OV_TRY(expect(TokenKind::RParen));
    out.depth = h + 1;
    OV_TRY(deeper(out.depth));
    return out;
  }

  Result<P> selector(std::optional<std::string> name) {
    std::vector<LabelMatcher> ms;
    if (name) ms.push_back(LabelMatcher{"__name__", *name, MatchOp::Eq, std::nullopt});
    if (is(TokenKind::LBrace)) {
      ++i_;
      if (!is(TokenKind::RBrace)) {
        for (;;) {
          if (!is(TokenKind::Ident)) return Error("expected label name in matcher, got " + opt_token(toks_, i_));
          LabelMatcher m;
          m.name = cur()->text;
          ++i_;
          if (is(TokenKind::Eq)) m.op = MatchOp::Eq;
          else if (is(TokenKind::Ne)) m.op = MatchOp::Ne;
          else if (is(TokenKind::Re)) m.op = MatchOp::Re;
          else if (is(TokenKind::Nre)) m.op = MatchOp::Nre;
          else return Error("expected match operator, got " + opt_token(toks_, i_));
          ++i_;
          if (!is(TokenKind::Str)) return Error("expected string in matcher, got " + opt_token(toks_, i_));
          m.value = cur()->text;
          ++i_;
          if (m.op == MatchOp::Re || m.op == MatchOp::Nre) {
            OV_ASSIGN_OR_RETURN(LabelRegex re, compile_label_regex(m.value));
            m.regex = std::move(re);
          }
          ms.push_back(std::move(m));
          if (is(TokenKind::Comma)) {
            ++i_;
            continue;
          }
          break;
        }
      }
      OV_TRY(expect(TokenKind::RBrace));
    }
    if (ms.empty()) return Error("selector requires a metric name or at least one matcher");
    P out;
    out.e.kind = E::Kind::VectorSelector;
    out.e.matchers = std::move(ms);
    if (is(TokenKind::LBracket)) {
      ++i_;
      if (!is(TokenKind::Duration)) return Error("expected duration in range selector, got " + opt_token(toks_, i_));
      out.e.range_ns = cur()->nanos;
      out.e.kind = E::Kind::MatrixSelector;
      ++i_;
      OV_TRY(expect(TokenKind::RBracket));
    }
    if (is_ident("offset")) {
      ++i_;
      if (!is(TokenKind::Duration)) return Error("expected duration after offset, got " + opt_token(toks_, i_));
      out.e.offset_ns = cur()->nanos;
      ++i_;
    }
    return out;
  }

  std::vector<PromqlToken> toks_;
  std::size_t i_ = 0;
};

}  // namespace

Result<PromqlExpr> parse_promql(std::string_view text) {
  OV_ASSIGN_OR_RETURN(auto toks, lex_promql(text));
  return Parser(std::move(toks)).parse();
}

Result<bool> label_matcher_matches(const LabelMatcher& m, const LabelSet& labels) {
  auto it = labels.find(m.name);
  std::string_view v = it == labels.end() ? std::string_view() : std::string_view(it->second);
  switch (m.op) {
    case MatchOp::Eq: return v == m.value;
    case MatchOp::Ne: return v != m.value;
    case MatchOp::Re:
    case MatchOp::Nre: {
      if (!m.regex) return Error("label matcher has no compiled pattern");
      OV_ASSIGN_OR_RETURN(bool r, regex_full_match(*m.regex, v));
      return m.op == MatchOp::Re ? r : !r;
    }
  }
  return false;
}

}  // namespace ov::tsdb
