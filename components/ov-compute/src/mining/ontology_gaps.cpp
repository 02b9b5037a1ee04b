#include "ov/compute/mining/ontology_gaps.hpp"

namespace ov::compute {

const char* gap_kind_text(GapKind kind) {
  switch (kind) {
    case GapKind::NoProperties: return "no_properties";
    case GapKind::OrphanSubclass: return "orphan_subclass";
    case GapKind::Disconnected: return "disconnected";
  }
  return "";
}

double gap_kind_severity(GapKind kind) {
  switch (kind) {
    case GapKind::NoProperties: return 0.5;
    case GapKind::OrphanSubclass: return 0.8;
    case GapKind::Disconnected: return 1.0;
  }
  return 0.0;
}

std::vector<OntologyGap> detect_ontology_gaps(const std::vector<ClassStats>& classes) {
  std::vector<OntologyGap> out;
  for (std::uint64_t i = 0; i < classes.size(); ++i) {
    const auto& c = classes[i];
    if (c.connection_count == 0) out.push_back({i, GapKind::Disconnected});
    if (c.declares_parent && !c.parent_known) out.push_back({i, GapKind::OrphanSubclass});
    if (c.property_count == 0) out.push_back({i, GapKind::NoProperties});
  }
  return out;
}

}  // namespace ov::compute
