// Turtle and N-Triples readers: one recursive-descent parser over the whole
// text, N-Triples being the restricted mode (absolute IRIs, labelled blank
// nodes, quoted literals, one statement per line).
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "iri_resolve.hpp"
#include "utf8_append.hpp"
#include "ov/rdf/formats.hpp"
#include "ov/util/text.hpp"

namespace ov::rdf {
namespace {

struct Fault {
  std::size_t from, to;  // byte span [from, to)
  std::string what;
};

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool pn_chars_base(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) ||
         (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) ||
         (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) || (c >= 0x2C00 && c <= 0x2FEF) ||
         (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0xEFFFF);
}
bool pn_chars_u(char32_t c) { return pn_chars_base(c) || c == '_'; }
bool pn_chars(char32_t c) {
  return pn_chars_u(c) || c == '-' || (c >= '0' && c <= '9') || c == 0xB7 || (c >= 0x300 && c <= 0x36F) ||
         (c >= 0x203F && c <= 0x2040);
}
bool local_esc(char c) {
  switch (c) {
    case '_': case '~': case '.': case '-': case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=': case '/': case '?': case '#': case '@': case '%':
      return true;
    default:
      return false;
  }
}

class Parser {
 public:
  Parser(std::string_view in, bool ntriples) : in_(in), nt_(ntriples) {}

  std::vector<RdfTriple> run() {
    check_utf8();
    while (true) {
      skip_ws();
      if (pos_ >= in_.size()) break;
      statement();
    }
    return std::move(out_);
  }

 private:
  // ------------------------------------------------------------ basics
  [[noreturn]] void fail(std::size_t from, std::size_t to, std::string what) {
    throw Fault{from, std::max(to, from + 1), std::move(what)};
  }
  [[noreturn]] void fail_here(std::string what) { fail(pos_, pos_ + 1, std::move(what)); }

  void check_utf8() {
    std::size_t i = 0;
    while (i < in_.size()) {
      unsigned char c = static_cast<unsigned char>(in_[i]);
      if (c < 0x80) {
        ++i;
        continue;
      }
      char32_t cp = 0;
      std::size_t n = ov::util::decode_utf8(in_, i, cp);
      if (n == 0) fail(i, i + 1, "invalid UTF-8");
      i += n;
    }
  }

  bool at_end() const { return pos_ >= in_.size(); }
  char peek(std::size_t ahead = 0) const { return pos_ + ahead < in_.size() ? in_[pos_ + ahead] : '\0'; }
  bool looking_at(std::string_view s) const { return in_.substr(pos_, s.size()) == s; }

  char32_t peek_cp(std::size_t at, std::size_t& len) const {
    if (at >= in_.size()) {
      len = 0;
      return 0;
    }
    unsigned char c = static_cast<unsigned char>(in_[at]);
    if (c < 0x80) {
      len = 1;
      return c;
    }
    char32_t cp = 0;
    len = ov::util::decode_utf8(in_, at, cp);
    return cp;
  }

  // Blanks and comments. In N-Triples a line break ends a statement, so it
  // is only skipped between statements.
  void skip_ws(bool newlines = true) {
    while (pos_ < in_.size()) {
      char c = in_[pos_];
      if (c == ' ' || c == '\t') {
        ++pos_;
      } else if (c == '\n' || c == '\r') {
        if (!newlines) return;
        ++pos_;
      } else if (c == '#') {
        while (pos_ < in_.size() && in_[pos_] != '\n' && in_[pos_] != '\r') ++pos_;
      } else {
        return;
      }
    }
  }
  void ws() { skip_ws(!nt_); }

  void expect(char c, const char* what) {
    ws();
    if (peek() != c) {
      if (at_end()) fail_here(fmt::format("unexpected end of input, expected {}", what));
      fail_here(fmt::format("expected {}", what));
    }
    ++pos_;
  }

  struct DepthGuard {
    Parser& p;
    explicit DepthGuard(Parser& parser, std::size_t at) : p(parser) {
      if (++p.depth_ > kMaxNesting) p.fail(at, at + 1, fmt::format("nesting deeper than {} levels", kMaxNesting));
    }
    ~DepthGuard() { --p.depth_; }
  };

  void emit(RdfTerm s, RdfTerm p, RdfTerm o) { out_.push_back({std::move(s), std::move(p), std::move(o)}); }

  // -------------------------------------------------------- statements
  void statement() {
    std::size_t start = pos_;
    if (nt_) {
      nt_statement();
      return;
    }
    if (peek() == '@') {
      std::size_t kw = pos_;
      ++pos_;
      std::string word = read_word();
      if (word == "prefix") {
        prefix_decl();
        expect('.', "'.' after the @prefix directive");
      } else if (word == "base") {
        base_decl();
        expect('.', "'.' after the @base directive");
      } else {
        fail(kw, pos_, fmt::format("unknown directive '@{}'", word));
      }
      return;
    }
    if (is_alpha(peek())) {
      std::size_t save = pos_;
      std::string word = read_word();
      if (peek() != ':') {
        std::string up = ov::util::ascii_upper(word);
        if (up == "PREFIX") {
          prefix_decl();
          return;
        }
        if (up == "BASE") {
          base_decl();
          return;
        }
      }
      pos_ = save;
    }
    triples();
    ws();
    if (peek() != '.') {
      if (at_end()) fail_here("unexpected end of input, expected '.' to end the statement");
      fail_here("expected '.' to end the statement");
    }
    ++pos_;
  }

  std::string read_word() {
    std::size_t s = pos_;
    while (pos_ < in_.size() && (is_alpha(in_[pos_]) || is_digit(in_[pos_]) || in_[pos_] == '_' || in_[pos_] == '-'))
      ++pos_;
    return std::string(in_.substr(s, pos_ - s));
  }

  void prefix_decl() {
    ws();
    std::size_t at = pos_;
    std::string name = pn_prefix();
    if (peek() != ':') fail(at, pos_ + 1, "expected a prefix name ending in ':'");
    ++pos_;
    ws();
    if (peek() != '<') fail_here("expected the namespace IRI in '<' '>'");
    std::string ns = iriref(true);
    prefixes_[name] = std::move(ns);
  }

  void base_decl() {
    ws();
    if (peek() != '<') fail_here("expected the base IRI in '<' '>'");
    base_ = iriref(true);
  }

  void triples() {
    ws();
    std::size_t at = pos_;
    if (peek() == '[') {
      // A property list as the subject; its own predicates are optional.
      RdfTerm s = blank_property_list();
      ws();
      if (peek() != '.') predicate_object_list(s);
      return;
    }
    if (looking_at("<<") && !looking_at("<<(")) {
      RdfTerm s = reified_triple();
      ws();
      if (peek() != '.') predicate_object_list(s);
      return;
    }
    RdfTerm s = subject();
    (void)at;
    predicate_object_list(s);
  }

  RdfTerm subject() {
    ws();
    char c = peek();
    if (c == '<') {
      if (looking_at("<<(")) fail_here("a triple term cannot be a subject");
      return RdfTerm::iri_unchecked(iriref(false));
    }
    if (c == '_' && peek(1) == ':') return blank_label();
    if (c == '(') return collection();
    if (c == '"' || c == '\'' || is_digit(c) || c == '+' || c == '-') fail_here("a literal cannot be a subject");
    return prefixed_name("subject");
  }

  void predicate_object_list(const RdfTerm& s) {
    while (true) {
      RdfTerm p = verb();
      object_list(s, p);
      ws();
      if (peek() != ';') return;
      while (peek() == ';') {
        ++pos_;
        ws();
      }
      // A trailing ';' may end the list.
      char c = peek();
      if (c == '.' || c == ']' || c == '}' || (c == '|' && peek(1) == '}') || at_end()) return;
    }
  }

  RdfTerm verb() {
    ws();
    if (peek() == 'a') {
      char n = peek(1);
      std::size_t len = 0;
      char32_t cp = peek_cp(pos_ + 1, len);
      bool name_goes_on = n == ':' || (len > 0 && (pn_chars(cp) || n == '.'));
      if (!name_goes_on) {
        ++pos_;
        return RdfTerm::iri_unchecked(std::string(vocab::kRdfType));
      }
    }
    if (peek() == '<') {
      if (looking_at("<<")) fail_here("a predicate must be an IRI");
      return RdfTerm::iri_unchecked(iriref(false));
    }
    if (at_end()) fail_here("unexpected end of input, expected a predicate");
    if (peek() == '_' || peek() == '[' || peek() == '(' || peek() == '"') fail_here("a predicate must be an IRI");
    return prefixed_name("predicate");
  }

  void object_list(const RdfTerm& s, const RdfTerm& p) {
    while (true) {
      RdfTerm o = object();
      emit(s, p, o);
      annotation(s, p, o);
      ws();
      if (peek() != ',') return;
      ++pos_;
    }
  }

  // "~ reifier" and "{| ... |}" after an object.
  void annotation(const RdfTerm& s, const RdfTerm& p, const RdfTerm& o) {
    ws();
    std::optional<RdfTerm> reifier;
    auto reify = [&](RdfTerm r) {
      emit(r, RdfTerm::iri_unchecked(std::string(vocab::kRdfReifies)), RdfTerm::triple_term({s, p, o}));
      reifier = std::move(r);
    };
    while (peek() == '~' || looking_at("{|")) {
      if (peek() == '~') {
        ++pos_;
        ws();
        char c = peek();
        if (c == '<' || (c == '_' && peek(1) == ':') || (c != '{' && c != '.' && c != ';' && c != ',' && c != ']' &&
                                                        c != '~' && c != '|' && c != ')' && c != '>' && !at_end()))
          reify(c == '_' ? blank_label() : c == '<' ? RdfTerm::iri_unchecked(iriref(false)) : prefixed_name("reifier"));
        else
          reify(fresh_blank());
      } else {
        DepthGuard g(*this, pos_);
        pos_ += 2;
        if (!reifier) reify(fresh_blank());
        predicate_object_list(*reifier);
        ws();
        if (!looking_at("|}")) fail_here("expected '|}' to end the annotation");
        pos_ += 2;
      }
      ws();
    }
  }

  RdfTerm object() {
    ws();
    char c = peek();
    if (c == '<') {
      if (looking_at("<<(")) return triple_term();
      if (looking_at("<<")) return reified_triple();
      return RdfTerm::iri_unchecked(iriref(false));
    }
    if (c == '_' && peek(1) == ':') return blank_label();
    if (c == '[') return blank_property_list();
    if (c == '(') return collection();
    if (c == '"' || c == '\'') return literal();
    if (is_digit(c) || c == '+' || c == '-' || (c == '.' && is_digit(peek(1)))) return number();
    if (at_end()) fail_here("unexpected end of input, expected an object");
    std::size_t save = pos_;
    if (is_alpha(c)) {
      std::string w = read_word();
      if ((w == "true" || w == "false") && peek() != ':' && peek() != '.' ) {
        return RdfTerm::typed_unchecked(w, std::string(vocab::kXsdBoolean));
      }
      if ((w == "true" || w == "false") && peek() == '.') {
        std::size_t len = 0;
        char32_t cp = peek_cp(pos_ + 1, len);
        if (!(len > 0 && (pn_chars(cp) || cp == ':'))) return RdfTerm::typed_unchecked(w, std::string(vocab::kXsdBoolean));
      }
      pos_ = save;
    }
    return prefixed_name("object");
  }

  RdfTerm blank_property_list() {
    DepthGuard g(*this, pos_);
    ++pos_;  // '['
    ws();
    RdfTerm b = fresh_blank();
    if (peek() == ']') {
      ++pos_;
      return b;
    }
    predicate_object_list(b);
    expect(']', "']' to end the property list");
    return b;
  }

  RdfTerm collection() {
    DepthGuard g(*this, pos_);
    ++pos_;  // '('
    std::vector<RdfTerm> items;
    while (true) {
      ws();
      if (peek() == ')') {
        ++pos_;
        break;
      }
      if (at_end()) fail_here("unexpected end of input, expected ')' to end the collection");
      items.push_back(object());
    }
    if (items.empty()) return RdfTerm::iri_unchecked(std::string(vocab::kRdfNil));
    std::vector<RdfTerm> cells;
    cells.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) cells.push_back(fresh_blank());
    const RdfTerm first = RdfTerm::iri_unchecked(std::string(vocab::kRdfFirst));
    const RdfTerm rest = RdfTerm::iri_unchecked(std::string(vocab::kRdfRest));
    for (std::size_t i = 0; i < items.size(); ++i) {
      emit(cells[i], first, items[i]);
      emit(cells[i], rest, i + 1 < items.size() ? cells[i + 1] : RdfTerm::iri_unchecked(std::string(vocab::kRdfNil)));
    }
    return cells[0];
  }

  // The object forms both syntaxes share: a triple term, an IRI, a blank
  // node label or a quoted literal (single quotes in Turtle only).
  std::optional<RdfTerm> plain_object() {
    char c = peek();
    if (looking_at("<<(")) return triple_term();
    if (c == '<' && !looking_at("<<")) return RdfTerm::iri_unchecked(iriref(false));
    if (c == '_' && peek(1) == ':') return blank_label();
    if (c == '"' || (!nt_ && c == '\'')) return literal();
    return std::nullopt;
  }

  // "[]" where a property list is not allowed: a fresh blank node.
  RdfTerm empty_anon(const char* role) {
    std::size_t at = pos_;
    ++pos_;
    ws();
    if (peek() != ']') fail(at, pos_ + 1, fmt::format("{} may be '[]' but not a property list", role));
    ++pos_;
    return fresh_blank();
  }

  // "<<( s p o )>>"
  RdfTerm triple_term() {
    DepthGuard g(*this, pos_);
    pos_ += 3;
    ws();
    RdfTerm s;
    char c = peek();
    if (c == '<' && !looking_at("<<")) {
      s = RdfTerm::iri_unchecked(iriref(false));
    } else if (c == '_' && peek(1) == ':') {
      s = blank_label();
    } else if (!nt_ && c == '[') {
      s = empty_anon("a triple term's subject");
    } else if (!nt_ && c != '<' && c != '"' && c != '(' && !at_end()) {
      s = prefixed_name("subject");
    } else {
      fail_here("a triple term's subject must be an IRI or a blank node");
    }
    RdfTerm p = verb_nt_aware();
    ws();
    RdfTerm o;
    c = peek();
    if (auto plain = plain_object()) {
      o = std::move(*plain);
    } else if (nt_) {
      fail_here("expected the object of the triple term");
    } else if (c == '[') {
      o = empty_anon("a triple term's object");
    } else if (c == '(' || looking_at("<<")) {
      fail_here("a triple term's object cannot be a collection or a reified triple");
    } else {
      o = object();
    }
    ws();
    if (!looking_at(")>>")) fail_here("expected ')>>' to end the triple term");
    pos_ += 3;
    return RdfTerm::triple_term({std::move(s), std::move(p), std::move(o)});
  }

  RdfTerm verb_nt_aware() {
    if (!nt_) return verb();
    ws();
    if (peek() != '<' || looking_at("<<")) fail_here("expected a predicate IRI");
    return RdfTerm::iri_unchecked(iriref(false));
  }

  // "<< s p o ~ r >>": the reifier (fresh unless named), after
  // "r rdf:reifies <<( s p o )>>".
  RdfTerm reified_triple() {
    DepthGuard g(*this, pos_);
    pos_ += 2;
    ws();
    RdfTerm s;
    char c = peek();
    if (looking_at("<<(")) fail_here("a triple term cannot be the subject of a reified triple");
    if (looking_at("<<")) {
      s = reified_triple();
    } else if (c == '[') {
      s = empty_anon("a reified triple's subject");
    } else {
      s = subject();
    }
    RdfTerm p = verb();
    ws();
    RdfTerm o;
    c = peek();
    if (c == '(') fail_here("a reified triple's object cannot be a collection");
    if (c == '[') {
      o = empty_anon("a reified triple's object");
    } else {
      o = object();
    }
    ws();
    RdfTerm r;
    if (peek() == '~') {
      ++pos_;
      ws();
      if (looking_at(">>")) {
        r = fresh_blank();
      } else if (peek() == '_' && peek(1) == ':') {
        r = blank_label();
      } else if (peek() == '<') {
        r = RdfTerm::iri_unchecked(iriref(false));
      } else {
        r = prefixed_name("reifier");
      }
      ws();
    } else {
      r = fresh_blank();
    }
    if (!looking_at(">>")) fail_here("expected '>>' to end the reified triple");
    pos_ += 2;
    emit(r, RdfTerm::iri_unchecked(std::string(vocab::kRdfReifies)),
         RdfTerm::triple_term({std::move(s), std::move(p), std::move(o)}));
    return r;
  }

  // ----------------------------------------------------- N-Triples line
  void nt_statement() {
    std::size_t start = pos_;
    RdfTerm s;
    char c = peek();
    if (c == '<' && !looking_at("<<")) {
      s = RdfTerm::iri_unchecked(iriref(false));
    } else if (c == '_' && peek(1) == ':') {
      s = blank_label();
    } else {
      fail_here("expected a subject IRI or blank node");
    }
    RdfTerm p = verb_nt_aware();
    ws();
    RdfTerm o;
    c = peek();
    if (auto plain = plain_object()) {
      o = std::move(*plain);
    } else if (at_end() || c == '\n' || c == '\r') {
      fail_here("unexpected end of line, expected an object");
    } else {
      fail_here("expected an object IRI, blank node or literal");
    }
    ws();
    if (peek() != '.') fail(start, pos_ + 1, "expected '.' to end the triple");
    ++pos_;
    ws();
    if (!at_end() && peek() != '\n' && peek() != '\r') fail_here("expected the end of the line after '.'");
    emit(std::move(s), std::move(p), std::move(o));
  }

  // ------------------------------------------------------------- IRIs
  // "<...>": escapes decoded, resolved against the base (Turtle), checked.
  std::string iriref(bool allow_relative_namespace) {
    (void)allow_relative_namespace;
    std::size_t start = pos_;
    ++pos_;  // '<'
    std::string text;
    while (true) {
      if (at_end()) fail(start, pos_, "unterminated IRI");
      char c = in_[pos_];
      if (c == '>') {
        ++pos_;
        break;
      }
      if (c == '\\') {
        char32_t cp = uchar(true);
        if (cp <= 0x20 || cp == '<' || cp == '>' || cp == '"' || cp == '{' || cp == '}' || cp == '|' || cp == '^' ||
            cp == '`' || cp == '\\')
          fail(start, pos_, fmt::format("escaped character U+{:04X} is not allowed in an IRI", unsigned(cp)));
        append_utf8(text, cp);
        continue;
      }
      // A run of allowed characters is copied at once.
      std::size_t run = pos_;
      while (run < in_.size()) {
        unsigned char u = static_cast<unsigned char>(in_[run]);
        if (u <= 0x20 || u == '<' || u == '>' || u == '"' || u == '{' || u == '}' || u == '|' || u == '^' ||
            u == '`' || u == '\\')
          break;
        ++run;
      }
      if (run > pos_) {
        text.append(in_.substr(pos_, run - pos_));
        pos_ = run;
        continue;
      }
      unsigned char u = static_cast<unsigned char>(c);
      fail(pos_, pos_ + 1,
           u <= 0x20 ? fmt::format("character U+{:04X} is not allowed in an IRI", unsigned(u))
                     : fmt::format("character '{}' is not allowed in an IRI", c));
    }
    std::string resolved;
    if (nt_ || has_scheme(text)) {
      resolved = std::move(text);
    } else if (base_) {
      resolved = resolve_iri(*base_, text);
    } else {
      fail(start, pos_, fmt::format("relative IRI <{}> and no base IRI", text));
    }
    auto ok = check_absolute_iri(resolved);
    if (!ok) fail(start, pos_, fmt::format("invalid IRI <{}>: {}", resolved, ok.message()));
    return resolved;
  }

  // "\uXXXX" or "\UXXXXXXXX" at pos_ (other escapes only in strings).
  char32_t uchar(bool in_iri) {
    std::size_t at = pos_;
    char kind = peek(1);
    int n = kind == 'u' ? 4 : kind == 'U' ? 8 : 0;
    if (n == 0)
      fail(at, at + 2, in_iri ? "only \\u and \\U escapes are allowed in an IRI" : "unknown escape sequence");
    char32_t cp = 0;
    for (int i = 0; i < n; ++i) {
      char h = peek(2 + std::size_t(i));
      if (!is_hex(h)) fail(at, at + 2 + std::size_t(i) + 1, "bad hexadecimal digit in an escape");
      cp = cp * 16 + char32_t(is_digit(h) ? h - '0' : (h | 0x20) - 'a' + 10);
    }
    pos_ += std::size_t(n) + 2;
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) fail(at, pos_, "escape names no Unicode scalar value");
    return cp;
  }

  // The end of a name that starts at `from` (its first character already
  // accepted): name characters, and dots followed by more name.
  std::size_t name_end(std::size_t from) const {
    std::size_t at = from, len = 0;
    while (true) {
      char32_t cp = peek_cp(at, len);
      if (len == 0) break;
      if (pn_chars(cp)) {
        at += len;
      } else if (cp == '.') {
        std::size_t l2 = 0;
        char32_t nx = peek_cp(at + 1, l2);
        if (l2 == 0 || !(pn_chars(nx) || nx == '.')) break;
        at += 1;
      } else {
        break;
      }
    }
    while (at > from && in_[at - 1] == '.') --at;
    return at;
  }

  std::string pn_prefix() {
    std::size_t s = pos_;
    std::size_t len = 0;
    char32_t cp = peek_cp(pos_, len);
    if (len == 0 || !pn_chars_base(cp)) return {};
    pos_ = name_end(pos_ + len);
    return std::string(in_.substr(s, pos_ - s));
  }

  RdfTerm prefixed_name(const char* role) {
    std::size_t start = pos_;
    std::string prefix = pn_prefix();
    if (peek() != ':') {
      if (at_end()) fail_here(fmt::format("unexpected end of input, expected the {}", role));
      std::size_t len = 0;
      peek_cp(pos_, len);
      fail(start, std::max(pos_, start) + std::max<std::size_t>(len, 1), fmt::format("unexpected text where the {} should be", role));
    }
    ++pos_;
    std::string local;
    local_name(local);
    auto it = prefixes_.find(prefix);
    if (it == prefixes_.end()) fail(start, pos_, fmt::format("undefined prefix '{}:'", prefix));
    std::string iri = it->second + local;
    auto ok = check_absolute_iri(iri);
    if (!ok) fail(start, pos_, fmt::format("invalid IRI <{}>: {}", iri, ok.message()));
    return RdfTerm::iri_unchecked(std::move(iri));
  }

  void local_name(std::string& out) {
    bool first = true;
    std::size_t mark = out.size();  // length before a run of trailing dots
    std::size_t dots_from = std::string::npos;
    while (!at_end()) {
      char c = in_[pos_];
      if (c == '%') {
        if (!is_hex(peek(1)) || !is_hex(peek(2))) fail(pos_, pos_ + 3, "bad percent escape in a local name");
        out.append(in_.substr(pos_, 3));
        pos_ += 3;
      } else if (c == '\\') {
        if (!local_esc(peek(1))) fail(pos_, pos_ + 2, "bad escape in a local name");
        out.push_back(peek(1));
        pos_ += 2;
      } else if (c == ':' || (first && is_digit(c))) {
        out.push_back(c);
        ++pos_;
      } else if (c == '.' && !first) {
        if (dots_from == std::string::npos) dots_from = pos_;
        out.push_back(c);
        ++pos_;
        first = false;
        continue;
      } else {
        std::size_t len = 0;
        char32_t cp = peek_cp(pos_, len);
        if (len == 0 || !(first ? pn_chars_u(cp) : pn_chars(cp))) break;
        out.append(in_.substr(pos_, len));
        pos_ += len;
      }
      first = false;
      dots_from = std::string::npos;
      mark = out.size();
    }
    // A name never ends with '.': trailing dots belong to the statement.
    if (dots_from != std::string::npos) {
      pos_ = dots_from;
      out.resize(mark);
    }
  }

  // ------------------------------------------------------ blank nodes
  RdfTerm blank_label() {
    std::size_t start = pos_;
    pos_ += 2;
    std::size_t len = 0;
    char32_t cp = peek_cp(pos_, len);
    if (len == 0 || !(pn_chars_u(cp) || (cp >= '0' && cp <= '9'))) fail(start, pos_ + 1, "bad blank node label");
    std::size_t s = pos_;
    pos_ = name_end(pos_ + len);
    std::string label(in_.substr(s, pos_ - s));
    return RdfTerm::blank_unchecked(document_label(label));
  }

  // A document label keeps its text unless a generated label took it.
  const std::string& document_label(const std::string& label) {
    auto it = doc_labels_.find(label);
    if (it != doc_labels_.end()) return it->second;
    std::string assigned = generated_.count(label) ? next_generated() : label;
    return doc_labels_.emplace(label, std::move(assigned)).first->second;
  }

  std::string next_generated() {
    while (true) {
      std::string l = "genid" + std::to_string(next_blank_++);
      if (!doc_labels_.count(l)) {
        generated_.insert(l);
        return l;
      }
    }
  }

  RdfTerm fresh_blank() { return RdfTerm::blank_unchecked(next_generated()); }

  // ---------------------------------------------------------- literals
  RdfTerm literal() {
    std::string value = string_literal();
    if (peek() == '@') {
      std::size_t at = pos_;
      ++pos_;
      std::size_t s = pos_;
      while (is_alpha(peek())) ++pos_;
      if (pos_ == s) fail(at, pos_ + 1, "empty language tag");
      while (peek() == '-' && (is_alpha(peek(1)) || is_digit(peek(1)))) {
        ++pos_;
        while (is_alpha(peek()) || is_digit(peek())) ++pos_;
      }
      std::string tag(in_.substr(s, pos_ - s));
      std::optional<Direction> dir;
      if (looking_at("--")) {
        if (in_.substr(pos_ + 2, 3) == "ltr") dir = Direction::Ltr;
        else if (in_.substr(pos_ + 2, 3) == "rtl") dir = Direction::Rtl;
        else fail(pos_, pos_ + 2, "base direction must be 'ltr' or 'rtl'");
        pos_ += 5;
      }
      if (!is_well_formed_language_tag(tag))
        fail(at, at + 1 + tag.size(), fmt::format("language tag '{}' is not well-formed BCP 47", tag));
      std::string lower = ov::util::ascii_lower(tag);
      return dir ? RdfTerm::dir_lang_unchecked(std::move(value), std::move(lower), *dir)
                 : RdfTerm::lang_unchecked(std::move(value), std::move(lower));
    }
    if (looking_at("^^")) {
      pos_ += 2;
      std::string dt;
      if (peek() == '<') {
        dt = iriref(false);
      } else if (nt_) {
        fail_here("expected a datatype IRI after '^^'");
      } else {
        dt = prefixed_name("datatype").text();
      }
      return RdfTerm::typed_unchecked(std::move(value), std::move(dt));
    }
    return RdfTerm::simple_literal(std::move(value));
  }

  std::string string_literal() {
    std::size_t start = pos_;
    char q = peek();
    if (nt_ && q != '"') fail_here("expected '\"'");
    bool long_form = !nt_ && peek(1) == q && peek(2) == q;
    pos_ += long_form ? 3 : 1;
    std::string v;
    while (true) {
      if (at_end()) fail(start, pos_, "unterminated string");
      char c = in_[pos_];
      if (c == q) {
        if (!long_form) {
          ++pos_;
          return v;
        }
        if (peek(1) == q && peek(2) == q) {
          // Quotes before the closing three belong to the value.
          std::size_t run = 3;
          while (peek(run) == q) ++run;
          v.append(run - 3, q);
          pos_ += run;
          return v;
        }
        v.push_back(c);
        ++pos_;
        continue;
      }
      if (c == '\\') {
        char e = peek(1);
        char simple = 0;
        switch (e) {
          case 't': simple = '\t'; break;
          case 'b': simple = '\b'; break;
          case 'n': simple = '\n'; break;
          case 'r': simple = '\r'; break;
          case 'f': simple = '\f'; break;
          case '"': simple = '"'; break;
          case '\'': simple = '\''; break;
          case '\\': simple = '\\'; break;
          default: break;
        }
        if (simple) {
          v.push_back(simple);
          pos_ += 2;
        } else {
          append_utf8(v, uchar(false));
        }
        continue;
      }
      if (!long_form && (c == '\n' || c == '\r')) fail(start, pos_, "unterminated string (line break inside a short string)");
      std::size_t run = pos_ + 1;
      while (run < in_.size() && in_[run] != q && in_[run] != '\\' && in_[run] != '\n' && in_[run] != '\r') ++run;
      v.append(in_.substr(pos_, run - pos_));
      pos_ = run;
    }
  }

  RdfTerm number() {
    std::size_t s = pos_;
    if (peek() == '+' || peek() == '-') ++pos_;
    std::size_t int_digits = 0;
    while (is_digit(peek())) {
      ++pos_;
      ++int_digits;
    }
    std::size_t frac_digits = 0;
    bool dot = false;
    if (peek() == '.' && (is_digit(peek(1)) || ((peek(1) == 'e' || peek(1) == 'E') && int_digits > 0))) {
      dot = true;
      ++pos_;
      while (is_digit(peek())) {
        ++pos_;
        ++frac_digits;
      }
    }
    bool exp = false;
    if ((peek() == 'e' || peek() == 'E') && (int_digits > 0 || frac_digits > 0)) {
      std::size_t e = pos_ + 1;
      if (e < in_.size() && (in_[e] == '+' || in_[e] == '-')) ++e;
      if (e < in_.size() && is_digit(in_[e])) {
        exp = true;
        pos_ = e;
        while (is_digit(peek())) ++pos_;
      } else {
        fail(s, e + 1, "malformed exponent in a number");
      }
    }
    if (int_digits == 0 && frac_digits == 0) fail(s, pos_ + 1, "malformed number");
    std::string text(in_.substr(s, pos_ - s));
    if (exp) return RdfTerm::typed_unchecked(std::move(text), std::string(vocab::kXsdDouble));
    if (dot) return RdfTerm::typed_unchecked(std::move(text), std::string(vocab::kXsdDecimal));
    return RdfTerm::typed_unchecked(std::move(text), std::string(vocab::kXsdInteger));
  }

  std::string_view in_;
  bool nt_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  std::optional<std::string> base_;
  std::unordered_map<std::string, std::string> prefixes_;
  std::unordered_map<std::string, std::string> doc_labels_;
  std::unordered_set<std::string> generated_;
  std::uint64_t next_blank_ = 0;
  std::vector<RdfTriple> out_;
};

// (line, column) of a byte offset, both from 1, columns in characters.
std::pair<std::size_t, std::size_t> line_col(std::string_view in, std::size_t at) {
  at = std::min(at, in.size());
  std::size_t line = 1, col = 1;
  for (std::size_t i = 0; i < at; ++i) {
    char c = in[i];
    if (c == '\n' || (c == '\r' && !(i + 1 < in.size() && in[i + 1] == '\n'))) {
      ++line;
      col = 1;
    } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      ++col;
    }
  }
  return {line, col};
}

std::string position_text(std::string_view in, const Fault& f) {
  auto [l1, c1] = line_col(in, f.from);
  if (f.to <= f.from + 1) return fmt::format("Parser error at line {} column {}: {}", l1, c1, f.what);
  auto [l2, c2] = line_col(in, f.to - 1);
  if (l1 == l2) return fmt::format("Parser error at line {} between columns {} and {}: {}", l1, c1, c2, f.what);
  return fmt::format("Parser error between line {} column {} and line {} column {}: {}", l1, c1, l2, c2, f.what);
}

ov::Result<std::vector<RdfTriple>> parse(std::string_view text, bool nt) {
  try {
    return Parser(text, nt).run();
  } catch (const Fault& f) {
    return ov::Error(fmt::format("{} parse: {}", nt ? "ntriples" : "turtle", position_text(text, f)));
  }
}

}  // namespace

ov::Result<std::vector<RdfTriple>> parse_turtle(std::string_view text) { return parse(text, false); }
ov::Result<std::vector<RdfTriple>> parse_ntriples(std::string_view text) { return parse(text, true); }

}  // namespace ov::rdf
