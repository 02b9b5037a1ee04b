// Structural gaps of an ontology from per-class statistics: classes without
// connections, subclasses of an unknown parent, classes without properties.
#pragma once

#include <cstdint>
#include <vector>

namespace ov::compute {

struct ClassStats {
  std::uint64_t property_count = 0;
  std::uint64_t connection_count = 0;
  bool declares_parent = false;
  bool parent_known = false;
};

enum class GapKind : std::uint8_t { NoProperties = 0, OrphanSubclass = 1, Disconnected = 2 };

// "no_properties", "orphan_subclass", "disconnected" and their severities
// 0.5, 0.8, 1.0.
const char* gap_kind_text(GapKind kind);
double gap_kind_severity(GapKind kind);

struct OntologyGap {
  std::uint64_t class_index = 0;
  GapKind kind = GapKind::NoProperties;
  bool operator==(const OntologyGap&) const = default;
};

// By class, and within a class: disconnected, orphan subclass, no properties.
std::vector<OntologyGap> detect_ontology_gaps(const std::vector<ClassStats>& classes);

}  // namespace ov::compute
