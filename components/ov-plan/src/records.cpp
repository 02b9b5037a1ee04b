#include "ov/plan/records.hpp"

#include "ov/core/value_codec.hpp"

namespace ov::plan {
namespace {

// Records travel through their MessagePack form, whose reading rules are
// those of the JSON value they came from.
template <class T>
ov::Result<T> read_as(const ov::types::Value& v) {
  auto bytes = ov::core::encode_value(v);
  if (!bytes) return bytes.error();
  return ov::codec::from_msgpack<T>(ByteView(bytes->data(), bytes->size()));
}

}  // namespace

ov::Result<Span> read_span(const ov::types::Value& v) { return read_as<Span>(v); }
ov::Result<ImageData> read_image(const ov::types::Value& v) { return read_as<ImageData>(v); }
ov::Result<AudioData> read_audio(const ov::types::Value& v) { return read_as<AudioData>(v); }
ov::Result<VideoData> read_video(const ov::types::Value& v) { return read_as<VideoData>(v); }
ov::Result<Symbol> read_symbol(const ov::types::Value& v) { return read_as<Symbol>(v); }
ov::Result<DocumentData> read_document(const ov::types::Value& v) { return read_as<DocumentData>(v); }
ov::Result<Tensor> read_tensor(const ov::types::Value& v) { return read_as<Tensor>(v); }

std::vector<EvidenceAnchor> node_evidence_anchor(const std::optional<ov::types::Object>& props,
                                                 const std::string& kind, const std::string& id) {
  if (!props) return {};
  const ov::types::Value v(*props);
  if (kind == "Span") {
    auto s = read_span(v);
    if (!s) return {};
    return {EvidenceAnchor::make_TraceSpan({s->trace_id, s->span_id})};
  }
  if (kind == "Image") {
    auto im = read_image(v);
    if (!im || im->regions.empty()) return {};
    auto& r = im->regions[0];
    return {EvidenceAnchor::make_ImageRegion({id, r.x, r.y, r.width, r.height})};
  }
  if (kind == "Audio") {
    auto a = read_audio(v);
    if (!a || a->segments.empty()) return {};
    return {EvidenceAnchor::make_AudioSegment({id, a->segments[0].start_ms, a->segments[0].end_ms})};
  }
  if (kind == "Video") {
    auto vd = read_video(v);
    if (!vd || vd->shots.empty()) return {};
    return {EvidenceAnchor::make_VideoShot({id, vd->shots[0].start_ms, vd->shots[0].end_ms})};
  }
  if (kind == "Symbol") {
    auto s = read_symbol(v);
    if (!s) return {};
    return {EvidenceAnchor::make_CodeSymbol({s->file_path, s->name, s->line_start, s->line_end})};
  }
  if (kind == "Document") {
    auto d = read_document(v);
    if (!d || d->pages.empty() || d->pages[0].blocks.empty() || d->pages[0].blocks[0].spans.empty()) return {};
    auto& sp = d->pages[0].blocks[0].spans[0];
    return {EvidenceAnchor::make_DocumentSpan({id, sp.start, sp.end})};
  }
  return {};
}

}  // namespace ov::plan
