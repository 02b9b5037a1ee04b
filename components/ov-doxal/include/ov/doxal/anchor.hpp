// Evidence anchors: where, inside a source item, the evidence for a fact
// lies. Stored as the node property "evidence_span" in the external form
// {"Kind": {field: value, ...}}.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "ov/codec/msgpack.hpp"
#include "ov/doxal/doxal_records.hpp"
#include "ov/types/value.hpp"
#include "ov/util/result.hpp"

namespace ov::doxal {

struct DocumentSpan { std::string document_id; std::uint64_t start = 0; std::uint64_t end = 0; bool operator==(const DocumentSpan&) const = default; };
struct TableCellRange {
  std::string table_id;
  std::uint64_t row_start = 0, row_end = 0, col_start = 0, col_end = 0;
  bool operator==(const TableCellRange&) const = default;
};
struct ImageRegion { std::string image_id; double x = 0, y = 0, width = 0, height = 0; bool operator==(const ImageRegion&) const = default; };
struct PageBox { std::string document_id; std::uint32_t page = 0; double x = 0, y = 0, width = 0, height = 0; bool operator==(const PageBox&) const = default; };
struct AudioSegment { std::string audio_id; std::uint64_t start_ms = 0, end_ms = 0; bool operator==(const AudioSegment&) const = default; };
struct VideoShot { std::string video_id; std::uint64_t start_ms = 0, end_ms = 0; bool operator==(const VideoShot&) const = default; };
struct VideoFrameRange { std::string video_id; std::uint64_t start_frame = 0, end_frame = 0; bool operator==(const VideoFrameRange&) const = default; };
struct MetricWindow { std::string metric; std::uint64_t start_ms = 0, end_ms = 0; bool operator==(const MetricWindow&) const = default; };
struct RowVersion { std::string table; std::string row_id; std::uint64_t version = 0; bool operator==(const RowVersion&) const = default; };
struct CodeSymbol { std::string file_path; std::string symbol; std::uint32_t start_line = 0, end_line = 0; bool operator==(const CodeSymbol&) const = default; };
struct TraceSpan { std::string trace_id; std::string span_id; bool operator==(const TraceSpan&) const = default; };

using EvidenceAnchor = std::variant<DocumentSpan, TableCellRange, ImageRegion, PageBox, AudioSegment,
                                    VideoShot, VideoFrameRange, MetricWindow, RowVersion, CodeSymbol,
                                    TraceSpan>;

// The kind's name as written in the external form ("DocumentSpan", ...).
std::string_view anchor_kind_name(const EvidenceAnchor& a);

// Decodes one anchor from its kind name and its fields (nullptr when the
// anchor was given as a plain text without fields).
ov::Result<EvidenceAnchor> decode_evidence_anchor(std::string_view kind, const ov::types::Value* fields);

// Shape test of the "evidence_span" property value followed by decoding.
ov::Result<EvidenceAnchor> anchor_from_property(const ov::types::Value& v);

// External form for replies: {"Kind": {fields in declaration order}} or,
// with as_array, {"Kind": [values in declaration order]}.
void write_evidence_anchor(ov::codec::Writer& w, const EvidenceAnchor& a, bool as_array = false);
// The anchor as its declared record (the reply form).
records::EvidenceAnchor anchor_record(const EvidenceAnchor& a);

}  // namespace ov::doxal
