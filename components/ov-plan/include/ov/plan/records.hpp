// Multimodal node records read from node properties, and the evidence
// anchor a multimodal node yields.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ov/doxal/doxal_records.hpp"
#include "ov/plan/plan.hpp"
#include "ov/types/value.hpp"

namespace ov::plan {

using ov::doxal::records::EvidenceAnchor;

// Each reader takes the JSON value of a node's properties (or of the
// `tensor` property); errors are the record codec's texts.
ov::Result<Span> read_span(const ov::types::Value& v);
ov::Result<ImageData> read_image(const ov::types::Value& v);
ov::Result<AudioData> read_audio(const ov::types::Value& v);
ov::Result<VideoData> read_video(const ov::types::Value& v);
ov::Result<Symbol> read_symbol(const ov::types::Value& v);
ov::Result<DocumentData> read_document(const ov::types::Value& v);
ov::Result<Tensor> read_tensor(const ov::types::Value& v);

// Zero or one anchor for a node of kind "Span", "Image", "Audio", "Video",
// "Symbol" or "Document"; anything that does not fit gives none.
std::vector<EvidenceAnchor> node_evidence_anchor(const std::optional<ov::types::Object>& props,
                                                 const std::string& kind, const std::string& node_id);

}  // namespace ov::plan
