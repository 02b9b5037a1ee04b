#include "ov/rdf/term.hpp"

#include <fmt/format.h>

#include "ov/util/text.hpp"

namespace ov::rdf {

ov::Result<RdfTerm> RdfTerm::iri(std::string text) {
  OV_TRY(check_absolute_iri(text));
  return iri_unchecked(std::move(text));
}

ov::Result<RdfTerm> RdfTerm::blank(std::string label) {
  OV_TRY(check_blank_label(label));
  return blank_unchecked(std::move(label));
}

RdfTerm RdfTerm::iri_unchecked(std::string text) {
  RdfTerm t;
  t.kind_ = TermKind::Iri;
  t.text_ = std::move(text);
  return t;
}

RdfTerm RdfTerm::blank_unchecked(std::string label) {
  RdfTerm t;
  t.kind_ = TermKind::Blank;
  t.text_ = std::move(label);
  return t;
}

RdfTerm RdfTerm::simple_literal(std::string value) {
  RdfTerm t;
  t.kind_ = TermKind::Literal;
  t.lkind_ = LiteralKind::Simple;
  t.text_ = std::move(value);
  return t;
}

std::optional<RdfTerm> RdfTerm::lang_literal(std::string value, std::string_view tag) {
  if (!is_well_formed_language_tag(tag)) return std::nullopt;
  return lang_unchecked(std::move(value), ov::util::ascii_lower(tag));
}

std::optional<RdfTerm> RdfTerm::dir_lang_literal(std::string value, std::string_view tag, Direction dir) {
  if (!is_well_formed_language_tag(tag)) return std::nullopt;
  return dir_lang_unchecked(std::move(value), ov::util::ascii_lower(tag), dir);
}

RdfTerm RdfTerm::lang_unchecked(std::string value, std::string lower_tag) {
  RdfTerm t = simple_literal(std::move(value));
  t.lkind_ = LiteralKind::Lang;
  t.extra_ = std::move(lower_tag);
  return t;
}

RdfTerm RdfTerm::dir_lang_unchecked(std::string value, std::string lower_tag, Direction dir) {
  RdfTerm t = lang_unchecked(std::move(value), std::move(lower_tag));
  t.lkind_ = LiteralKind::DirLang;
  t.dir_ = dir;
  return t;
}

ov::Result<RdfTerm> RdfTerm::typed_literal(std::string value, std::string datatype) {
  OV_TRY(check_absolute_iri(datatype));
  return typed_unchecked(std::move(value), std::move(datatype));
}

RdfTerm RdfTerm::typed_unchecked(std::string value, std::string datatype) {
  RdfTerm t = simple_literal(std::move(value));
  if (datatype != vocab::kXsdString) {
    t.lkind_ = LiteralKind::Typed;
    t.extra_ = std::move(datatype);
  }
  return t;
}

RdfTerm RdfTerm::triple_term(RdfTriple tr) {
  RdfTerm t;
  t.kind_ = TermKind::Triple;
  t.triple_ = std::make_shared<const RdfTriple>(std::move(tr));
  return t;
}

std::string_view RdfTerm::datatype() const {
  switch (lkind_) {
    case LiteralKind::Simple: return vocab::kXsdString;
    case LiteralKind::Lang: return vocab::kRdfLangString;
    case LiteralKind::DirLang: return vocab::kRdfDirLangString;
    case LiteralKind::Typed: return extra_;
  }
  return vocab::kXsdString;
}

const std::string& RdfTerm::lang() const {
  static const std::string kNone;
  return lkind_ == LiteralKind::Lang || lkind_ == LiteralKind::DirLang ? extra_ : kNone;
}

bool operator==(const RdfTerm& a, const RdfTerm& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case TermKind::Iri:
    case TermKind::Blank:
      return a.text_ == b.text_;
    case TermKind::Literal:
      return a.lkind_ == b.lkind_ && a.text_ == b.text_ && a.extra_ == b.extra_ &&
             (a.lkind_ != LiteralKind::DirLang || a.dir_ == b.dir_);
    case TermKind::Triple:
      return a.triple_ == b.triple_ || *a.triple_ == *b.triple_;
  }
  return false;
}

// ----------------------------------------------------------- text forms

void append_quoted(std::string& out, std::string_view v) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < v.size()) {
    unsigned char c = static_cast<unsigned char>(v[i]);
    switch (c) {
      case '\b': out += "\\b"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{:04X}", unsigned(c));
      ++i;
      continue;
    }
    // U+FFFE and U+FFFF (EF BF BE / EF BF BF) are noncharacters.
    if (c == 0xEF && i + 2 < v.size() && static_cast<unsigned char>(v[i + 1]) == 0xBF &&
        (static_cast<unsigned char>(v[i + 2]) == 0xBE || static_cast<unsigned char>(v[i + 2]) == 0xBF)) {
      out += static_cast<unsigned char>(v[i + 2]) == 0xBE ? "\\uFFFE" : "\\uFFFF";
      i += 3;
      continue;
    }
    out.push_back(char(c));
    ++i;
  }
  out.push_back('"');
}

void append_term_text(std::string& out, const RdfTerm& t) {
  switch (t.kind()) {
    case TermKind::Iri:
      out.push_back('<');
      out += t.text();
      out.push_back('>');
      return;
    case TermKind::Blank:
      out += "_:";
      out += t.text();
      return;
    case TermKind::Literal:
      append_quoted(out, t.text());
      switch (t.literal_kind()) {
        case LiteralKind::Simple: return;
        case LiteralKind::Lang:
          out.push_back('@');
          out += t.lang();
          return;
        case LiteralKind::DirLang:
          out.push_back('@');
          out += t.lang();
          out += t.direction() == Direction::Ltr ? "--ltr" : "--rtl";
          return;
        case LiteralKind::Typed:
          out += "^^<";
          out += t.datatype();
          out.push_back('>');
          return;
      }
      return;
    case TermKind::Triple:
      out += "<<( ";
      append_triple_text(out, t.triple());
      out += " )>>";
      return;
  }
}

void append_triple_text(std::string& out, const RdfTriple& t) {
  append_term_text(out, t.subject);
  out.push_back(' ');
  append_term_text(out, t.predicate);
  out.push_back(' ');
  append_term_text(out, t.object);
}

std::string term_text(const RdfTerm& t) {
  std::string s;
  append_term_text(s, t);
  return s;
}

std::string triple_text(const RdfTriple& t) {
  std::string s;
  append_triple_text(s, t);
  return s;
}

std::string quad_text(const Quad& q) {
  std::string s = triple_text(q.triple);
  if (!q.graph.is_default()) {
    s.push_back(' ');
    append_term_text(s, *q.graph.term);
  }
  return s;
}

std::string graph_name_text(const GraphName& g) { return g.is_default() ? "DEFAULT" : term_text(*g.term); }

// ------------------------------------------------- property-graph forms

std::optional<std::string> term_to_node_id(const RdfTerm& t) {
  if (t.is_iri()) return "<" + t.text() + ">";
  if (t.is_blank()) return "_:" + t.text();
  return std::nullopt;
}

ov::Result<RdfTerm> node_id_to_term(std::string_view id) {
  if (id.size() >= 2 && id.front() == '<' && id.back() == '>') {
    std::string inner(id.substr(1, id.size() - 2));
    auto ok = check_absolute_iri(inner);
    if (!ok) return ov::Error(fmt::format("bad iri {}: {}", inner, ok.message()));
    return RdfTerm::iri_unchecked(std::move(inner));
  }
  if (id.size() >= 2 && id.substr(0, 2) == "_:") {
    std::string label(id.substr(2));
    auto ok = check_blank_label(label);
    if (!ok) return ov::Error(fmt::format("bad bnode {}: {}", label, ok.message()));
    return RdfTerm::blank_unchecked(std::move(label));
  }
  return ov::Error(fmt::format("node id is not a term: {}", id));
}

ov::types::Value literal_to_json_object(const RdfTerm& l) {
  ov::types::Object o;
  o.emplace("datatype", ov::types::Value(std::string(l.datatype())));
  if (l.literal_kind() == LiteralKind::Lang || l.literal_kind() == LiteralKind::DirLang)
    o.emplace("lang", ov::types::Value(l.lang()));
  o.emplace("value", ov::types::Value(l.text()));
  return ov::types::Value(std::move(o));
}

std::optional<RdfTerm> json_object_to_literal(const ov::types::Value& v) {
  if (!v.is_object()) return std::nullopt;
  const auto* value = v.find("value");
  if (!value || !value->is_string()) return std::nullopt;
  if (const auto* lang = v.find("lang"); lang && lang->is_string())
    return RdfTerm::lang_literal(value->as_string(), lang->as_string());
  if (const auto* dt = v.find("datatype"); dt && dt->is_string()) {
    auto t = RdfTerm::typed_literal(value->as_string(), dt->as_string());
    if (!t.ok()) return std::nullopt;
    return std::move(t).value();
  }
  return RdfTerm::simple_literal(value->as_string());
}

// ------------------------------------------------------ dictionary, misc

std::uint64_t intern_term_string(TermInterner& in, std::string_view text) {
  std::string key(text);
  auto it = in.index.find(key);
  if (it != in.index.end()) return it->second;
  std::uint64_t id = in.texts.size();
  in.index.emplace(key, id);
  in.texts.push_back(std::move(key));
  return id;
}

std::size_t PairHash::operator()(const std::pair<std::string, std::string>& p) const {
  std::size_t h = std::hash<std::string>{}(p.first);
  return h ^ (std::hash<std::string>{}(p.second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

std::string rejection_text(const RdfWriteRejection& r) {
  return fmt::format("write rejected for graph {}: {}", r.graph ? *r.graph : std::string("(default)"), r.reason);
}

}  // namespace ov::rdf
