// The belief index of one graph view: per node its confidence, validity,
// provenance and access metadata, and the belief relations pointing at it.
// Built once per request from a private GraphView and only read afterwards.
#pragma once
#include "ov/core/registry/access.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ov/codec/msgpack.hpp"
#include "ov/doxal/anchor.hpp"

namespace ov::core {
struct GraphView;
}

namespace ov::doxal {

enum class RelationKind : std::uint8_t { Supports = 0, Contradicts = 1, Attacks = 2 };

std::string_view relation_kind_name(RelationKind k);  // "Supports", "Contradicts", "Attacks"
// Classification of an edge's "relationship_type" text (ASCII upper-cased).
std::optional<RelationKind> relation_kind(std::string_view text);

struct RelationRef {
  std::string source;
  RelationKind kind = RelationKind::Supports;
  bool operator==(const RelationRef&) const = default;
};

struct Validity {
  std::optional<std::uint64_t> valid_from;
  std::optional<std::uint64_t> valid_until;
  std::optional<std::uint64_t> tx_from;
  std::optional<std::uint64_t> tx_to;
  bool operator==(const Validity&) const = default;
};

struct ProvenanceRecord {
  std::optional<EvidenceAnchor> evidence_span;
  std::optional<std::string> occurrence_id;
  std::optional<std::string> blob_ref;
  bool operator==(const ProvenanceRecord&) const = default;
};

// Per-node read-access metadata ("_owner", "_visibility", "_grants"), as
// the registry's access decisions read it.
using ov::core::registry::NodeAccessMeta;
using ov::core::registry::parse_node_access_meta;

struct AsOf {
  std::optional<std::uint64_t> valid_time;
  std::optional<std::uint64_t> tx_time;
};

struct BeliefIndex {
  std::unordered_map<std::string, double> confidence;
  std::unordered_map<std::string, std::vector<RelationRef>> relations;
  std::unordered_map<std::string, NodeAccessMeta> access;
  std::unordered_map<std::string, Validity> validity;
  std::unordered_map<std::string, ProvenanceRecord> provenance;
  std::optional<AsOf> as_of;
  std::optional<bool> flag;
  std::uint64_t count = 0;

  // The relation list of a node, nullptr when it has none.
  const std::vector<RelationRef>* relations_of(std::string_view id) const;
};

BeliefIndex provenance_from_properties(const ov::core::GraphView& view);

}  // namespace ov::doxal
