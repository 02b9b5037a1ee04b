// The two mapping readers: OBDA text and R2RML documents in Turtle.
#include <fmt/format.h>

#include "ov/rdf/formats.hpp"
#include "ov/rdf/mapping/mapping.hpp"
#include "ov/rdf/owl/ontology.hpp"
#include "ov/util/text.hpp"

namespace ov::rdf::mapping {

namespace {

constexpr std::string_view kObdaConcept = "(CONCEPT:OV-KG.ontology.foreign-source-seam)";
constexpr std::string_view kR2rmlConcept = "(CONCEPT:OV-KG.ontology.iri-template-object-map)";

// (text up to the first Unicode white-space character, the rest trimmed).
std::pair<std::string_view, std::string_view> split_first_space(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t c = 0;
    std::size_t n = ov::util::decode_utf8(s, i, c);
    if (n == 0) n = 1;
    else if (ov::util::is_unicode_space(c))
      return {s.substr(0, i), ov::util::trim_unicode_ws(s.substr(i + n))};
    i += n;
  }
  return {s, {}};
}

struct Block {
  std::optional<std::string> source, subject, class_iri;
  std::vector<PredicateObjectMap> poms;
};

}  // namespace

ov::Result<Mapping> parse_obda_mapping(std::string_view text) {
  Mapping out;
  std::optional<Block> open;
  auto close = [&](std::size_t ending) -> ov::Status {
    Block b = std::move(*open);
    open.reset();
    if (!b.source) return ov::Error(fmt::format("obda: TriplesMap ending line {} has no SOURCE", ending));
    if (!b.subject) return ov::Error(fmt::format("obda: TriplesMap ending line {} has no SUBJECT", ending));
    out.push_back({std::move(*b.source), std::move(*b.subject), std::move(b.poms), std::move(b.class_iri)});
    return {};
  };
  std::size_t line_no = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    line = ov::util::trim_unicode_ws(line);
    if (line.empty()) continue;
    if (line == "---") {
      if (open) OV_TRY(close(line_no - 1));
      continue;
    }
    auto [word, arg] = split_first_space(line);
    std::string keyword = ov::util::ascii_upper(word);
    if (!open) open.emplace();
    if (keyword == "SOURCE") open->source = std::string(arg);
    else if (keyword == "SUBJECT") open->subject = std::string(arg);
    else if (keyword == "CLASS") open->class_iri = std::string(arg);
    else if (keyword == "REF" || keyword == "COLUMN" || keyword == "CONST") {
      auto [predicate, value] = split_first_space(arg);
      if (predicate.empty() || value.empty())
        return ov::Error(fmt::format("obda: line {}: `{}` needs `<predicate> <value>` {}", line_no, keyword, kObdaConcept));
      ObjectMap object = ColumnLiteral{std::string(value)};
      if (keyword == "REF") object = Template{std::string(value)};
      else if (keyword == "CONST" && value.find("://") != std::string_view::npos) object = ConstantIri{std::string(value)};
      else if (keyword == "CONST") object = ConstantLiteral{std::string(value)};
      open->poms.push_back({std::string(predicate), std::move(object)});
    } else {
      return ov::Error(fmt::format("obda: line {}: unknown directive `{}` {}", line_no, keyword, kObdaConcept));
    }
  }
  if (open) OV_TRY(close(line_no));
  if (out.empty()) return ov::Error(fmt::format("obda: mapping defined no TriplesMap {}", kObdaConcept));
  return out;
}

namespace {

constexpr std::string_view kRr = "http://www.w3.org/ns/r2rml#";
std::string rr(std::string_view local) { return fmt::format("{}{}", kRr, local); }

using SubjectIndex = std::unordered_map<std::string, std::vector<std::pair<std::string, RdfTerm>>>;

std::optional<std::string> node_key(const RdfTerm& t) {
  if (t.is_iri() || t.is_blank()) return owl::term_text(t);
  return std::nullopt;
}

std::vector<const RdfTerm*> objects_of(const SubjectIndex& idx, const std::string& key, std::string_view predicate) {
  std::vector<const RdfTerm*> out;
  auto it = idx.find(key);
  if (it == idx.end()) return out;
  for (const auto& [p, o] : it->second)
    if (p == predicate) out.push_back(&o);
  return out;
}
const RdfTerm* first_object_of(const SubjectIndex& idx, const std::string& key, std::string_view predicate) {
  auto all = objects_of(idx, key, predicate);
  return all.empty() ? nullptr : all.front();
}
std::optional<std::string> literal_of(const SubjectIndex& idx, const std::string& key, std::string_view p) {
  const RdfTerm* t = first_object_of(idx, key, p);
  if (!t || !t->is_literal()) return std::nullopt;
  return t->text();
}
std::optional<std::string> iri_of(const SubjectIndex& idx, const std::string& key, std::string_view p) {
  const RdfTerm* t = first_object_of(idx, key, p);
  if (!t || !t->is_iri()) return std::nullopt;
  return t->text();
}
std::optional<std::string> node_of(const SubjectIndex& idx, const std::string& key, std::string_view p) {
  const RdfTerm* t = first_object_of(idx, key, p);
  if (!t) return std::nullopt;
  return node_key(*t);
}

ObjectMap constant_object_map(const RdfTerm& t) {
  if (t.is_iri()) return ConstantIri{t.text()};
  if (!t.is_literal()) return ConstantLiteral{""};
  switch (t.literal_kind()) {
    case LiteralKind::Simple: return ConstantLiteral{t.text()};
    case LiteralKind::Lang: return ConstantTyped{t.text(), std::string(ov::rdf::vocab::kRdfLangString)};
    case LiteralKind::DirLang: return ConstantTyped{t.text(), std::string(ov::rdf::vocab::kRdfDirLangString)};
    case LiteralKind::Typed: return ConstantTyped{t.text(), std::string(t.datatype())};
  }
  return ConstantLiteral{""};
}

std::optional<ObjectMap> object_map_of(const SubjectIndex& idx, const std::string& om) {
  auto term_type = iri_of(idx, om, rr("termType"));
  auto datatype = iri_of(idx, om, rr("datatype"));
  auto language = literal_of(idx, om, rr("language"));
  if (auto column = literal_of(idx, om, rr("column"))) {
    if (term_type == rr("IRI")) return Template{"{" + *column + "}"};
    if (datatype) return ColumnDatatype{*column, *datatype};
    if (language) return ColumnLanguage{*column, *language};
    return ColumnLiteral{*column};
  }
  if (auto tmpl = literal_of(idx, om, rr("template"))) return Template{*tmpl};
  if (const RdfTerm* c = first_object_of(idx, om, rr("constant"))) return constant_object_map(*c);
  return std::nullopt;
}

ov::Result<TriplesMap> read_r2rml_triples_map(const SubjectIndex& idx, const std::string& k) {
  TriplesMap tm;
  auto lt = node_of(idx, k, rr("logicalTable"));
  std::optional<std::string> source;
  if (lt) {
    if (auto name = literal_of(idx, *lt, rr("tableName"))) {
      std::string_view s = *name;
      while (!s.empty() && s.front() == '"') s.remove_prefix(1);
      while (!s.empty() && s.back() == '"') s.remove_suffix(1);
      source = std::string(s);
    } else if (auto q = literal_of(idx, *lt, rr("sqlQuery"))) {
      source = *q;
    }
  }
  if (!source)
    return ov::Error(fmt::format("obda: R2RML triples map {} has no rr:logicalTable with rr:tableName/rr:sqlQuery {}",
                                 k, kR2rmlConcept));
  tm.source = std::move(*source);
  std::vector<PredicateObjectMap> class_maps;
  if (auto sm = node_of(idx, k, rr("subjectMap"))) {
    for (const RdfTerm* c : objects_of(idx, *sm, rr("class"))) {
      if (!c->is_iri()) continue;
      if (!tm.class_iri) tm.class_iri = c->text();
      else class_maps.push_back({std::string(ov::rdf::vocab::kRdfType), ConstantIri{c->text()}});
    }
    if (auto t = literal_of(idx, *sm, rr("template"))) tm.subject = *t;
    else if (auto col = literal_of(idx, *sm, rr("column"))) tm.subject = "{" + *col + "}";
    else if (auto c = iri_of(idx, *sm, rr("constant"))) tm.subject = *c;
    else
      return ov::Error(fmt::format("obda: rr:subjectMap of {} has no rr:template/rr:column/rr:constant {}", k,
                                   kR2rmlConcept));
  } else if (auto s = iri_of(idx, k, rr("subject"))) {
    tm.subject = *s;
  } else {
    return ov::Error(fmt::format("obda: R2RML triples map {} has no rr:subjectMap/rr:subject {}", k, kR2rmlConcept));
  }
  for (const RdfTerm* pom_term : objects_of(idx, k, rr("predicateObjectMap"))) {
    auto pom = node_key(*pom_term);
    if (!pom) continue;
    std::vector<std::string> predicates;
    for (const RdfTerm* p : objects_of(idx, *pom, rr("predicate")))
      if (p->is_iri()) predicates.push_back(p->text());
    for (const RdfTerm* pm : objects_of(idx, *pom, rr("predicateMap")))
      if (auto key = node_key(*pm))
        if (auto c = iri_of(idx, *key, rr("constant"))) predicates.push_back(*c);
    std::vector<ObjectMap> objects;
    for (const RdfTerm* o : objects_of(idx, *pom, rr("object"))) objects.push_back(constant_object_map(*o));
    for (const RdfTerm* om : objects_of(idx, *pom, rr("objectMap")))
      if (auto key = node_key(*om))
        if (auto m = object_map_of(idx, *key)) objects.push_back(std::move(*m));
    for (const auto& p : predicates)
      for (const auto& o : objects) tm.predicate_object_maps.push_back({p, o});
  }
  for (auto& c : class_maps) tm.predicate_object_maps.push_back(std::move(c));
  return tm;
}

}  // namespace

ov::Result<Mapping> parse_r2rml_mapping(std::string_view text) {
  OV_ASSIGN_OR_RETURN(auto triples, parse_turtle(text));
  SubjectIndex idx;
  for (const auto& t : triples) idx[owl::term_text(t.subject)].emplace_back(t.predicate.text(), t.object);
  std::set<std::string> maps;
  const std::string type(ov::rdf::vocab::kRdfType);
  for (const auto& [key, pairs] : idx)
    for (const auto& [p, o] : pairs)
      if ((p == type && o.is_iri() && o.text() == rr("TriplesMap")) || p == rr("logicalTable") ||
          p == rr("subjectMap") || p == rr("subject")) {
        maps.insert(key);
        break;
      }
  if (maps.empty()) return ov::Error(fmt::format("obda: R2RML document defines no rr:TriplesMap {}", kR2rmlConcept));
  Mapping out;
  for (const auto& k : maps) {
    OV_ASSIGN_OR_RETURN(auto tm, read_r2rml_triples_map(idx, k));
    out.push_back(std::move(tm));
  }
  return out;
}

ov::Result<Mapping> parse_mapping(std::string_view text) {
  if (text.find("r2rml#") != std::string_view::npos || text.find("TriplesMap") != std::string_view::npos)
    return parse_r2rml_mapping(text);
  return parse_obda_mapping(text);
}

}  // namespace ov::rdf::mapping
