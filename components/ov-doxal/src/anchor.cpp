#include "ov/doxal/anchor.hpp"

#include <array>
#include <limits>

#include <fmt/format.h>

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

// Writes the fields of one kind as (name, emit) pairs, by map or by array.
class FieldWriter {
 public:
  FieldWriter(ov::codec::Writer& w, bool as_array, std::size_t n) : w_(w), as_array_(as_array) {
    if (as_array_) w_.write_array_header(n); else w_.write_map_header(n);
  }
  void text(std::string_view name, std::string_view v) { key(name); w_.write_str(v); }
  void uint(std::string_view name, std::uint64_t v) { key(name); w_.write_uint(v); }
  void f64(std::string_view name, double v) { key(name); w_.write_f64(v); }

 private:
  void key(std::string_view name) { if (!as_array_) w_.write_str(name); }
  ov::codec::Writer& w_;
  bool as_array_;
};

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

void write_evidence_anchor(ov::codec::Writer& w, const EvidenceAnchor& a, bool as_array) {
  w.write_map_header(1);
  w.write_str(anchor_kind_name(a));
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, DocumentSpan>) {
          FieldWriter f(w, as_array, 3);
          f.text("document_id", x.document_id); f.uint("start", x.start); f.uint("end", x.end);
        } else if constexpr (std::is_same_v<T, TableCellRange>) {
          FieldWriter f(w, as_array, 5);
          f.text("table_id", x.table_id); f.uint("row_start", x.row_start); f.uint("row_end", x.row_end);
          f.uint("col_start", x.col_start); f.uint("col_end", x.col_end);
        } else if constexpr (std::is_same_v<T, ImageRegion>) {
          FieldWriter f(w, as_array, 5);
          f.text("image_id", x.image_id); f.f64("x", x.x); f.f64("y", x.y);
          f.f64("width", x.width); f.f64("height", x.height);
        } else if constexpr (std::is_same_v<T, PageBox>) {
          FieldWriter f(w, as_array, 6);
          f.text("document_id", x.document_id); f.uint("page", x.page); f.f64("x", x.x); f.f64("y", x.y);
          f.f64("width", x.width); f.f64("height", x.height);
        } else if constexpr (std::is_same_v<T, AudioSegment>) {
          FieldWriter f(w, as_array, 3);
          f.text("audio_id", x.audio_id); f.uint("start_ms", x.start_ms); f.uint("end_ms", x.end_ms);
        } else if constexpr (std::is_same_v<T, VideoShot>) {
          FieldWriter f(w, as_array, 3);
          f.text("video_id", x.video_id); f.uint("start_ms", x.start_ms); f.uint("end_ms", x.end_ms);
        } else if constexpr (std::is_same_v<T, VideoFrameRange>) {
          FieldWriter f(w, as_array, 3);
          f.text("video_id", x.video_id); f.uint("start_frame", x.start_frame); f.uint("end_frame", x.end_frame);
        } else if constexpr (std::is_same_v<T, MetricWindow>) {
          FieldWriter f(w, as_array, 3);
          f.text("metric", x.metric); f.uint("start_ms", x.start_ms); f.uint("end_ms", x.end_ms);
        } else if constexpr (std::is_same_v<T, RowVersion>) {
          FieldWriter f(w, as_array, 3);
          f.text("table", x.table); f.text("row_id", x.row_id); f.uint("version", x.version);
        } else if constexpr (std::is_same_v<T, CodeSymbol>) {
          FieldWriter f(w, as_array, 4);
          f.text("file_path", x.file_path); f.text("symbol", x.symbol);
          f.uint("start_line", x.start_line); f.uint("end_line", x.end_line);
        } else {
          FieldWriter f(w, as_array, 2);
          f.text("trace_id", x.trace_id); f.text("span_id", x.span_id);
        }
      },
      a);
}

}  // namespace ov::doxal
