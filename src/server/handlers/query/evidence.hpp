// The evidence resolver of ExplainEvidence: an anchor names a node, the
// node's "blob_ref" property names a blob in the content-addressed store,
// and the anchor's span selects characters (DocumentSpan) or lines
// (CodeSymbol) of it. Other anchor kinds resolve to the blob reference.
//
// Only the chunks up to the end of the span are read, never the rest of
// the blob.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ov/core/graph_view.hpp"
#include "ov/doxal/anchor.hpp"
#include "ov/server/server_records.hpp"

namespace ov::stores {
class BlobStore;
}

namespace ov::server::query {

class CasEvidenceResolver {
 public:
  // `view`: the graph whose nodes the anchors name; it outlives the resolver.
  CasEvidenceResolver(std::shared_ptr<ov::stores::BlobStore> store, const ov::core::GraphView* view = nullptr)
      : store_(std::move(store)), view_(view) {}
  // The artifact behind the anchor: the node its source id names carries
  // the "blob_ref"; none when there is none or it cannot be read.
  std::optional<records::ResolvedArtifact> resolve(const ov::doxal::EvidenceAnchor& anchor) const;
  // The same with the blob reference given.
  std::optional<records::ResolvedArtifact> resolve_in_blob(const ov::doxal::EvidenceAnchor& anchor,
                                                           const std::optional<std::string>& blob_ref) const;

 private:
  std::shared_ptr<ov::stores::BlobStore> store_;
  const ov::core::GraphView* view_;
};

// UTF-8 with every invalid sequence replaced by U+FFFD, as code points.
std::u32string decode_utf8_lossy(std::string_view bytes);

}  // namespace ov::server::query
