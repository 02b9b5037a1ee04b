// Expanded JSON-LD writer.
#include <string>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ov/rdf/formats.hpp"

namespace ov::rdf {
namespace {

using nlohmann::json;

json value_object(const RdfTerm& o) {
  switch (o.kind()) {
    case TermKind::Iri: return json{{"@id", o.text()}};
    case TermKind::Blank: return json{{"@id", "_:" + o.text()}};
    case TermKind::Literal:
      if (o.literal_kind() == LiteralKind::Lang || o.literal_kind() == LiteralKind::DirLang)
        return json{{"@language", o.lang()}, {"@value", o.text()}};
      if (o.literal_kind() == LiteralKind::Simple) return json{{"@value", o.text()}};
      return json{{"@type", std::string(o.datatype())}, {"@value", o.text()}};
    case TermKind::Triple: return json(nullptr);
  }
  return json(nullptr);
}

// Node objects, one per subject in first-seen order.
std::vector<json> jsonld_node_objects(const std::vector<RdfTriple>& triples) {
  std::vector<json> nodes;
  std::unordered_map<std::string, std::size_t> at;
  for (const auto& t : triples) {
    std::string key = t.subject.is_blank() ? "_:" + t.subject.text() : t.subject.text();
    auto it = at.find(key);
    if (it == at.end()) {
      it = at.emplace(key, nodes.size()).first;
      nodes.push_back(json{{"@id", key}});
    }
    json& node = nodes[it->second];
    if (t.predicate.text() == vocab::kRdfType && t.object.is_iri()) {
      json& types = node["@type"];
      if (types.is_null()) types = json::array();
      types.push_back(t.object.text());
    } else {
      json& values = node[t.predicate.text()];
      if (values.is_null()) values = json::array();
      values.push_back(value_object(t.object));
    }
  }
  return nodes;
}

}  // namespace

ov::Result<std::string> serialize_jsonld(const std::vector<RdfTriple>& triples,
                                         const std::optional<std::string>& graph) {
  json nodes = json::array();
  for (auto& n : jsonld_node_objects(triples)) nodes.push_back(std::move(n));
  json doc = graph ? json::array({json{{"@graph", std::move(nodes)}, {"@id", *graph}}}) : std::move(nodes);
  try {
    return doc.dump(2, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception& e) {
    return ov::Error(fmt::format("jsonld expand serialize: {}", e.what()));
  }
}

}  // namespace ov::rdf
