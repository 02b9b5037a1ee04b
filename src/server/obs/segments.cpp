#include "server/obs/segments.hpp"

#include <algorithm>

#include "server/obs/parquet.hpp"

namespace ov::server::obs {
namespace {
using ov::codec::Json;
using ov::query::ArrayBuilder;
using ov::query::DataType;
using ov::query::TypeId;

// The attrs cells this writer writes are compact objects of strings; one
// without a backslash is read here directly. Anything else (escapes, other
// value types, blanks) goes to the JSON reader: false.
bool read_plain_attrs(std::string_view text, std::map<std::string, std::string>& out) {
  if (text.find('\\') != std::string_view::npos || text.size() < 2 || text.front() != '{' || text.back() != '}')
    return false;
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20) return false;  // not JSON: the reader decides
  std::map<std::string, std::string> attrs;
  std::size_t at = 1;
  auto quoted = [&](std::string_view& v) {
    if (at >= text.size() || text[at] != '"') return false;
    auto end = text.find('"', at + 1);
    if (end == std::string_view::npos) return false;
    v = text.substr(at + 1, end - at - 1);
    at = end + 1;
    return true;
  };
  if (text.size() == 2) return out.clear(), true;
  for (;;) {
    std::string_view k, v;
    if (!quoted(k) || at >= text.size() || text[at++] != ':' || !quoted(v)) return false;
    attrs[std::string(k)] = std::string(v);
    if (at >= text.size()) return false;
    char c = text[at++];
    if (c == '}') break;
    if (c != ',') return false;
  }
  if (at != text.size()) return false;
  out = std::move(attrs);
  return true;
}

ov::Result<ov::query::ArrayRef> column(const ov::query::RecordBatch& batch, std::string_view name) {
  auto i = batch.schema->index_of(name);
  if (!i) return ov::Error("column " + std::string(name) + ": no such column");
  return batch.columns[*i];
}
}  // namespace

ov::query::SchemaRef log_segment_schema() {
  auto s = std::make_shared<ov::query::Schema>();
  s->fields.push_back({"ts", DataType::of(TypeId::Int64), false});
  for (const char* name : {"stream", "severity", "body", "attrs"})
    s->fields.push_back({name, DataType::of(TypeId::Utf8), false});
  return s;
}

std::vector<std::string> log_segment_columns() { return {"ts", "stream", "severity", "body", "attrs"}; }

std::string attrs_json(const std::map<std::string, std::string>& attributes) {
  std::string out = "{";
  for (const auto& [k, v] : attributes) {
    if (out.size() > 1) out += ',';
    ov::codec::append_json_string(out, k);
    out += ':';
    ov::codec::append_json_string(out, v);
  }
  return out + "}";
}

ov::Result<ov::query::RecordBatch> build_log_batch(const std::vector<LogRecord>& records) {
  ArrayBuilder ts(DataType::of(TypeId::Int64)), stream(DataType::of(TypeId::Utf8)),
      severity(DataType::of(TypeId::Utf8)), body(DataType::of(TypeId::Utf8)), attrs(DataType::of(TypeId::Utf8));
  for (const auto& r : records) {
    ts.append_int(r.timestamp_ns);
    stream.append_bytes(r.stream);
    severity.append_bytes(r.severity);
    body.append_bytes(r.message);
    attrs.append_bytes(attrs_json(r.attributes));
  }
  std::vector<ov::query::ArrayRef> cols;
  for (auto* b : {&ts, &stream, &severity, &body, &attrs}) {
    auto a = b->finish();
    if (!a.ok()) return ov::Error("build log RecordBatch: " + a.message());
    cols.push_back(*a);
  }
  auto batch = ov::query::make_record_batch(log_segment_schema(), std::move(cols), std::int64_t(records.size()));
  if (!batch.ok()) return ov::Error("build log RecordBatch: " + batch.message());
  return batch;
}

ov::Result<std::string> write_log_segment_parquet(const std::vector<LogRecord>& records) {
  auto batch = build_log_batch(records);
  if (!batch.ok()) return batch.error();
  auto bytes = write_parquet(*batch);
  if (!bytes.ok()) return ov::Error("write parquet batch: " + bytes.message());
  return bytes;
}

ov::Result<std::string> store_segment_blob(ov::stores::BlobStore& blobs, std::string_view bytes) {
  ov::stores::BlobManifest m;
  for (std::size_t at = 0; at < bytes.size(); at += kSegmentChunkBytes) {
    auto chunk = bytes.substr(at, kSegmentChunkBytes);
    auto put = blobs.put_chunk(chunk);
    if (!put.ok()) return put.error();
    m.chunks.push_back(put->digest);
    m.chunk_lens.push_back(std::uint32_t(chunk.size()));
  }
  m.len = bytes.size();
  m.chunk_size = 0;
  auto encoded = ov::stores::encode_blob_manifest_msgpack(m);
  if (!encoded.ok()) return encoded.error();
  std::string id = ov::stores::sha256_hex(*encoded);
  if (auto st = blobs.put_manifest(id, m); !st.ok()) return st.error();
  if (auto ref = blobs.add_ref(id); !ref.ok()) return ref.error();
  return id;
}

ov::Result<std::optional<LogSegment>> flush_log_segment(ov::stores::BlobStore& blobs, std::string_view stream,
                                                        const std::vector<LogRecord>& records) {
  if (records.empty()) return std::optional<LogSegment>();
  auto bytes = write_log_segment_parquet(records);
  if (!bytes.ok()) return bytes.error();
  auto id = store_segment_blob(blobs, *bytes);
  if (!id.ok()) return id.error();
  auto [lo, hi] = std::minmax_element(records.begin(), records.end(), [](const LogRecord& a, const LogRecord& b) {
    return a.timestamp_ns < b.timestamp_ns;
  });
  return std::optional<LogSegment>(LogSegment{std::string(stream), *id, log_segment_columns(), lo->timestamp_ns,
                                              hi->timestamp_ns, records.size(), bytes->size()});
}

ov::Result<std::string> read_segment_bytes(ov::stores::BlobStore& blobs, std::string_view manifest_id) {
  auto m = blobs.get_manifest(manifest_id);
  if (!m.ok()) return m.error();
  if (!m->has_value()) return ov::Error("segment manifest " + std::string(manifest_id) + " missing");
  std::string out;
  // The manifest's length only sizes the buffer; a stored length far beyond
  // what a segment can be is not trusted for the reservation.
  out.reserve(std::min<std::uint64_t>((*m)->len, 256u << 20));
  for (const auto& id : (*m)->chunks) {
    auto c = blobs.get_chunk(id);
    if (!c.ok()) return c.error();
    if (!c->has_value()) return ov::Error("segment chunk " + id + " missing");
    out += **c;
  }
  return out;
}

ov::Result<ov::query::ArrayRef> text_column(const ov::query::RecordBatch& batch, std::string_view name) {
  auto c = column(batch, name);
  if (!c.ok()) return c;
  if ((*c)->type.id != TypeId::Utf8) return ov::Error("column " + std::string(name) + " not Utf8");
  return c;
}

ov::Result<std::vector<LogRecord>> decode_log_segment(std::string_view bytes) {
  auto file = open_parquet(bytes);
  if (!file.ok()) return ov::Error("open parquet reader: " + file.message());
  std::vector<LogRecord> out;
  for (std::size_t g = 0; g < file->row_groups.size(); ++g) {
    auto batch = read_parquet_row_group(*file, g);
    if (!batch.ok()) return ov::Error("read parquet batch: " + batch.message());
    auto ts = column(*batch, "ts");
    if (!ts.ok()) return ts.error();
    if ((*ts)->type.id != TypeId::Int64) return ov::Error("column ts not Int64");
    ov::query::ArrayRef texts[4];
    const char* names[4] = {"stream", "severity", "body", "attrs"};
    for (int i = 0; i < 4; ++i) {
      auto c = text_column(*batch, names[i]);
      if (!c.ok()) return c.error();
      texts[i] = *c;
    }
    for (std::int64_t i = 0; i < batch->num_rows; ++i) {
      LogRecord r;
      r.timestamp_ns = (*ts)->int64_at(i);
      r.stream = std::string(texts[0]->bytes_at(i));
      r.severity = std::string(texts[1]->bytes_at(i));
      r.message = std::string(texts[2]->bytes_at(i));
      const std::string_view attrs = texts[3]->bytes_at(i);
      if (read_plain_attrs(attrs, r.attributes)) {
      } else if (auto j = ov::codec::parse_json_text(attrs); j.ok() && j->type() == Json::Type::Object) {
        for (const auto& [k, v] : j->as_object())
          r.attributes[k] = v.type() == Json::Type::String ? v.as_string() : ov::codec::to_json_text(v, false);
      }
      out.push_back(std::move(r));
    }
  }
  return out;
}

ov::Result<std::vector<LogRecord>> read_log_segment(ov::stores::BlobStore& blobs, const LogSegment& segment) {
  auto bytes = read_segment_bytes(blobs, segment.manifest_id);
  if (!bytes.ok()) return bytes.error();
  return decode_log_segment(*bytes);
}

}  // namespace ov::server::obs
