#include "ov/doxal/anchor.hpp"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "ov/codec/engine.hpp"

namespace ov::doxal {
namespace {

using ov::types::Value;

constexpr std::array<std::string_view, 11> kKindNames = {
    "DocumentSpan", "TableCellRange", "ImageRegion",  "PageBox",    "AudioSegment", "VideoShot",
    "VideoFrameRange", "MetricWindow", "RowVersion", "CodeSymbol", "TraceSpan"};

// Field reader over the inner map; each getter fails on a missing field or
// a value of the wrong kind.
class Fields {
 public:
  explicit Fields(const ov::types::Object& m) : m_(m) {}

  ov::Result<std::string> text(std::string_view name) const {
    const Value* v = find(name);
    if (!v) return missing(name);
    if (!v->is_string()) return ov::Error{fmt::format("field '{}' must be a string", name)};
    return v->as_string();
  }
  ov::Result<std::uint64_t> u64(std::string_view name) const {
    const Value* v = find(name);
    if (!v) return missing(name);
    if (!v->is_uint()) return ov::Error{fmt::format("field '{}' must be a non-negative integer", name)};
    return v->as_uint();
  }
  ov::Result<std::uint32_t> u32(std::string_view name) const {
    const Value* v = find(name);
    if (!v) return missing(name);
    if (!v->is_uint() || v->as_uint() > std::numeric_limits<std::uint32_t>::max())
      return ov::Error{fmt::format("field '{}' must be an integer in 0..4294967295", name)};
    return static_cast<std::uint32_t>(v->as_uint());
  }
  ov::Result<double> f64(std::string_view name) const {
    const Value* v = find(name);
    if (!v) return missing(name);
    auto n = v->number_f64();
    if (!n) return ov::Error{fmt::format("field '{}' must be a number", name)};
    return *n;
  }

 private:
  const Value* find(std::string_view name) const {
    auto it = m_.find(name);
    return it == m_.end() ? nullptr : &it->second;
  }
  static ov::Error missing(std::string_view name) { return ov::Error{fmt::format("missing field '{}'", name)}; }
  const ov::types::Object& m_;
};

#define ANCHOR_GET(var, expr) \
  auto var##_r = (expr);      \
  if (!var##_r) return std::move(var##_r).error(); \
  auto var = std::move(*var##_r)

ov::Result<EvidenceAnchor> decode_kind(std::size_t kind, const Fields& f) {
  switch (kind) {
    case 0: {
      ANCHOR_GET(id, f.text("document_id"));
      ANCHOR_GET(a, f.u64("start"));
      ANCHOR_GET(b, f.u64("end"));
      return EvidenceAnchor{DocumentSpan{id, a, b}};
    }
    case 1: {
      ANCHOR_GET(id, f.text("table_id"));
      ANCHOR_GET(rs, f.u64("row_start"));
      ANCHOR_GET(re, f.u64("row_end"));
      ANCHOR_GET(cs, f.u64("col_start"));
      ANCHOR_GET(ce, f.u64("col_end"));
      return EvidenceAnchor{TableCellRange{id, rs, re, cs, ce}};
    }
    case 2: {
      ANCHOR_GET(id, f.text("image_id"));
      ANCHOR_GET(x, f.f64("x"));
      ANCHOR_GET(y, f.f64("y"));
      ANCHOR_GET(w, f.f64("width"));
      ANCHOR_GET(h, f.f64("height"));
      return EvidenceAnchor{ImageRegion{id, x, y, w, h}};
    }
    case 3: {
      ANCHOR_GET(id, f.text("document_id"));
      ANCHOR_GET(page, f.u32("page"));
      ANCHOR_GET(x, f.f64("x"));
      ANCHOR_GET(y, f.f64("y"));
      ANCHOR_GET(w, f.f64("width"));
      ANCHOR_GET(h, f.f64("height"));
      return EvidenceAnchor{PageBox{id, page, x, y, w, h}};
    }
    case 4: {
      ANCHOR_GET(id, f.text("audio_id"));
      ANCHOR_GET(a, f.u64("start_ms"));
      ANCHOR_GET(b, f.u64("end_ms"));
      return EvidenceAnchor{AudioSegment{id, a, b}};
    }
    case 5: {
      ANCHOR_GET(id, f.text("video_id"));
      ANCHOR_GET(a, f.u64("start_ms"));
      ANCHOR_GET(b, f.u64("end_ms"));
      return EvidenceAnchor{VideoShot{id, a, b}};
    }
    case 6: {
      ANCHOR_GET(id, f.text("video_id"));
      ANCHOR_GET(a, f.u64("start_frame"));
      ANCHOR_GET(b, f.u64("end_frame"));
      return EvidenceAnchor{VideoFrameRange{id, a, b}};
    }
    case 7: {
      ANCHOR_GET(id, f.text("metric"));
      ANCHOR_GET(a, f.u64("start_ms"));
      ANCHOR_GET(b, f.u64("end_ms"));
      return EvidenceAnchor{MetricWindow{id, a, b}};
    }
    case 8: {
      ANCHOR_GET(t, f.text("table"));
      ANCHOR_GET(r, f.text("row_id"));
      ANCHOR_GET(v, f.u64("version"));
      return EvidenceAnchor{RowVersion{t, r, v}};
    }
    case 9: {
      ANCHOR_GET(p, f.text("file_path"));
      ANCHOR_GET(s, f.text("symbol"));
      ANCHOR_GET(a, f.u32("start_line"));
      ANCHOR_GET(b, f.u32("end_line"));
      return EvidenceAnchor{CodeSymbol{p, s, a, b}};
    }
    default: {
      ANCHOR_GET(t, f.text("trace_id"));
      ANCHOR_GET(s, f.text("span_id"));
      return EvidenceAnchor{TraceSpan{t, s}};
    }
  }
}
#undef ANCHOR_GET

}  // namespace

std::string_view anchor_kind_name(const EvidenceAnchor& a) { return kKindNames[a.index()]; }

ov::Result<EvidenceAnchor> decode_evidence_anchor(std::string_view kind, const Value* fields) {
  std::size_t k = 0;
  while (k < kKindNames.size() && kKindNames[k] != kind) ++k;
  if (k == kKindNames.size()) return ov::Error{fmt::format("unknown evidence anchor kind '{}'", kind)};
  if (fields == nullptr) return ov::Error{fmt::format("evidence anchor '{}' needs its fields", kind)};
  if (!fields->is_object()) return ov::Error{fmt::format("evidence anchor '{}': fields must be a map", kind)};
  return decode_kind(k, Fields(fields->as_object()));
}

ov::Result<EvidenceAnchor> anchor_from_property(const Value& v) {
  if (v.is_string()) return decode_evidence_anchor(v.as_string(), nullptr);
  if (v.is_object() && v.as_object().size() == 1) {
    const auto& [key, fields] = *v.as_object().begin();
    return decode_evidence_anchor(key, &fields);
  }
  return ov::Error{"evidence_span must be a kind name or a map with one entry"};
}

records::EvidenceAnchor anchor_record(const EvidenceAnchor& a) {
  using R = records::EvidenceAnchor;
  return std::visit(
      [](const auto& x) -> R {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, DocumentSpan>) {
          return R::make_DocumentSpan({x.document_id, x.start, x.end});
        } else if constexpr (std::is_same_v<T, TableCellRange>) {
          return R::make_TableCellRange({x.table_id, x.row_start, x.row_end, x.col_start, x.col_end});
        } else if constexpr (std::is_same_v<T, ImageRegion>) {
          return R::make_ImageRegion({x.image_id, x.x, x.y, x.width, x.height});
        } else if constexpr (std::is_same_v<T, PageBox>) {
          return R::make_PageBox({x.document_id, x.page, x.x, x.y, x.width, x.height});
        } else if constexpr (std::is_same_v<T, AudioSegment>) {
          return R::make_AudioSegment({x.audio_id, x.start_ms, x.end_ms});
        } else if constexpr (std::is_same_v<T, VideoShot>) {
          return R::make_VideoShot({x.video_id, x.start_ms, x.end_ms});
        } else if constexpr (std::is_same_v<T, VideoFrameRange>) {
          return R::make_VideoFrameRange({x.video_id, x.start_frame, x.end_frame});
        } else if constexpr (std::is_same_v<T, MetricWindow>) {
          return R::make_MetricWindow({x.metric, x.start_ms, x.end_ms});
        } else if constexpr (std::is_same_v<T, RowVersion>) {
          return R::make_RowVersion({x.table, x.row_id, x.version});
        } else if constexpr (std::is_same_v<T, CodeSymbol>) {
          return R::make_CodeSymbol({x.file_path, x.symbol, x.start_line, x.end_line});
        } else {
          return R::make_TraceSpan({x.trace_id, x.span_id});
        }
      },
      a);
}

void write_evidence_anchor(ov::codec::Writer& w, const EvidenceAnchor& a, bool as_array) {
  const auto rec = anchor_record(a);
  ov::codec::encode(w, ov::codec::type_of<records::EvidenceAnchor>(), &rec, !as_array);
}

}  // namespace ov::doxal
