// RDF/XML writer: one node element per run of triples with the same
// subject, tab-indented, namespaces declared where they are used.
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "ov/rdf/formats.hpp"
#include "ov/util/text.hpp"

namespace ov::rdf {
namespace {

constexpr std::string_view kItsNs = "http://www.w3.org/2005/11/its";

bool name_start(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (c >= 0xC0 && c <= 0xD6) ||
         (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D) ||
         (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
         (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
         (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}
bool name_char(char32_t c) {
  return name_start(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
         (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

std::vector<std::pair<std::size_t, char32_t>> code_points(std::string_view s) {
  std::vector<std::pair<std::size_t, char32_t>> out;
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t c = 0;
    std::size_t n = ov::util::decode_utf8(s, i, c);
    if (n == 0) return {};
    out.emplace_back(i, c);
    i += n;
  }
  return out;
}

bool is_ncname(std::string_view s) {
  auto cps = code_points(s);
  if (cps.empty() || !name_start(cps[0].second)) return false;
  for (auto& [at, c] : cps)
    if (!name_char(c)) return false;
  return true;
}

// (namespace, local name) with the longest local name that is an XML name.
std::optional<std::pair<std::string, std::string>> split_qname(std::string_view iri) {
  auto cps = code_points(iri);
  std::size_t k = cps.size();
  while (k > 0 && name_char(cps[k - 1].second)) --k;
  while (k < cps.size() && !name_start(cps[k].second)) ++k;
  if (k == cps.size() || k == 0) return std::nullopt;
  std::size_t at = cps[k].first;
  return std::make_pair(std::string(iri.substr(0, at)), std::string(iri.substr(at)));
}

bool reserved_predicate(std::string_view iri) {
  if (iri.substr(0, vocab::kRdf.size()) != vocab::kRdf) return false;
  std::string_view local = iri.substr(vocab::kRdf.size());
  for (std::string_view r : {"RDF", "Description", "ID", "about", "parseType", "resource", "nodeID", "datatype",
                             "li", "aboutEach", "aboutEachPrefix", "bagID"})
    if (local == r) return true;
  return false;
}

struct XmlFault {
  std::string what;
};

void escape(std::string& out, std::string_view s, bool attribute) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '&': out += "&amp;"; ++i; continue;
      case '<': out += "&lt;"; ++i; continue;
      case '>': out += "&gt;"; ++i; continue;
      case '\r': out += "&#13;"; ++i; continue;
      case '"':
        out += attribute ? "&quot;" : "\"";
        ++i;
        continue;
      case '\t':
      case '\n':
        if (attribute) out += c == '\t' ? "&#9;" : "&#10;";
        else out.push_back(char(c));
        ++i;
        continue;
      default: break;
    }
    if (c < 0x20) throw XmlFault{fmt::format("text holds U+{:04X}, which XML 1.0 cannot carry", unsigned(c))};
    if (c == 0xEF && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBF &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xBE)
      throw XmlFault{"text holds U+FFFE or U+FFFF, which XML 1.0 cannot carry"};
    out.push_back(char(c));
    ++i;
  }
}

class RdfXmlWriter {
 public:
  std::string run(const std::vector<RdfTriple>& triples) {
    out_ = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<rdf:RDF xmlns:rdf=\"";
    out_ += vocab::kRdf;
    out_ += "\">\n";
    std::size_t i = 0;
    while (i < triples.size()) {
      std::size_t j = i;
      while (j < triples.size() && triples[j].subject == triples[i].subject) ++j;
      node(triples, i, j, 1);
      i = j;
    }
    out_ += "</rdf:RDF>\n";
    return std::move(out_);
  }

 private:
  void indent(int depth) { out_.append(std::size_t(depth), '\t'); }

  // "prefix:local" and, when the prefix is not rdf, its declaration.
  std::pair<std::string, std::string> qname(const std::string& iri) {
    if (reserved_predicate(iri)) throw XmlFault{"RDF/XML reserved syntax term is not allowed as a predicate"};
    auto split = split_qname(iri);
    if (!split) throw XmlFault{fmt::format("IRI <{}> has no XML qualified-name form", iri)};
    auto& [ns, local] = *split;
    if (ns == vocab::kRdf) return {"rdf:" + local, ""};
    auto it = prefixes_.find(ns);
    if (it == prefixes_.end()) it = prefixes_.emplace(ns, "ns" + std::to_string(prefixes_.size())).first;
    std::string decl = " xmlns:" + it->second + "=\"";
    escape(decl, ns, true);
    decl += "\"";
    return {it->second + ":" + local, decl};
  }

  void subject_attr(const RdfTerm& s) {
    if (s.is_iri()) {
      out_ += " rdf:about=\"";
      escape(out_, s.text(), true);
    } else {
      out_ += " rdf:nodeID=\"";
      escape(out_, node_id(s.text()), true);
    }
    out_ += "\"";
  }

  // A blank label as an XML name; labels that are not one get a fresh name.
  const std::string& node_id(const std::string& label) {
    auto it = node_ids_.find(label);
    if (it != node_ids_.end()) return it->second;
    std::string id = is_ncname(label) && label.rfind("rdfxmlb", 0) != 0 ? label
                                                                         : "rdfxmlb" + std::to_string(fresh_++);
    return node_ids_.emplace(label, std::move(id)).first->second;
  }

  void node(const std::vector<RdfTriple>& ts, std::size_t from, std::size_t to, int depth) {
    const RdfTerm& s = ts[from].subject;
    std::string element = "rdf:Description", decl;
    if (ts[from].predicate.text() == vocab::kRdfType && ts[from].object.is_iri()) {
      auto split = split_qname(ts[from].object.text());
      if (split) {
        std::tie(element, decl) = qname(ts[from].object.text());
        ++from;
      }
    }
    indent(depth);
    out_ += "<" + element + decl;
    subject_attr(s);
    if (from == to) {
      out_ += "/>\n";
      return;
    }
    out_ += ">\n";
    for (std::size_t i = from; i < to; ++i) property(ts[i], depth + 1);
    indent(depth);
    out_ += "</" + element + ">\n";
  }

  void property(const RdfTriple& t, int depth) {
    auto [name, decl] = qname(t.predicate.text());
    indent(depth);
    out_ += "<" + name + decl;
    const RdfTerm& o = t.object;
    switch (o.kind()) {
      case TermKind::Iri:
        out_ += " rdf:resource=\"";
        escape(out_, o.text(), true);
        out_ += "\"/>\n";
        return;
      case TermKind::Blank:
        out_ += " rdf:nodeID=\"";
        escape(out_, node_id(o.text()), true);
        out_ += "\"/>\n";
        return;
      case TermKind::Literal:
        if (o.literal_kind() == LiteralKind::Lang || o.literal_kind() == LiteralKind::DirLang) {
          out_ += " xml:lang=\"";
          escape(out_, o.lang(), true);
          out_ += "\"";
          if (o.literal_kind() == LiteralKind::DirLang) {
            out_ += fmt::format(" xmlns:its=\"{}\" its:version=\"2.0\" its:dir=\"{}\"", kItsNs,
                                o.direction() == Direction::Ltr ? "ltr" : "rtl");
          }
        } else if (o.literal_kind() == LiteralKind::Typed) {
          out_ += " rdf:datatype=\"";
          escape(out_, o.datatype(), true);
          out_ += "\"";
        }
        out_ += ">";
        escape(out_, o.text(), false);
        out_ += "</" + name + ">\n";
        return;
      case TermKind::Triple: {
        out_ += " rdf:parseType=\"Triple\">\n";
        const RdfTriple& inner = o.triple();
        std::vector<RdfTriple> one{inner};
        node(one, 0, 1, depth + 1);
        indent(depth);
        out_ += "</" + name + ">\n";
        return;
      }
    }
  }

  std::string out_;
  std::unordered_map<std::string, std::string> prefixes_;
  std::unordered_map<std::string, std::string> node_ids_;
  std::uint64_t fresh_ = 0;
};

}  // namespace

ov::Result<std::string> serialize_rdfxml(const std::vector<RdfTriple>& triples) {
  std::string out;
  try {
    out = RdfXmlWriter().run(triples);
  } catch (const XmlFault& f) {
    return ov::Error(fmt::format("rdfxml serialize: {}", f.what));
  }
  if (!ov::util::valid_utf8(out)) return ov::Error("rdfxml utf8: invalid utf-8 sequence");
  return out;
}

}  // namespace ov::rdf
