#include "server/obs/parquet.hpp"

#include <cstring>
#include <limits>
#include <optional>

#include "ov/util/text.hpp"

namespace ov::server::obs {
namespace {
using ov::query::ArrayBuilder;
using ov::query::DataType;
using ov::query::RecordBatch;
using ov::query::TypeId;

constexpr std::string_view kMagic = "PAR1";

// Parquet enum values used here.
constexpr std::int32_t kInt64 = 2, kByteArray = 6;  // physical types
constexpr std::int32_t kRequired = 0;               // repetition
constexpr std::int32_t kUtf8 = 0;                   // converted type
constexpr std::int32_t kPlain = 0, kRle = 3;        // encodings
constexpr std::int32_t kUncompressed = 0;
constexpr std::int32_t kDataPage = 0;

// Thrift compact types.
enum : std::uint8_t { TTrue = 1, TFalse = 2, TByte = 3, TI16 = 4, TI32 = 5, TI64 = 6, TDouble = 7, TBinary = 8,
                      TList = 9, TSet = 10, TMap = 11, TStruct = 12 };

class ThriftWriter {
 public:
  std::string out;

  void varint(std::uint64_t v) {
    while (v >= 0x80) {
      out += char((v & 0x7f) | 0x80);
      v >>= 7;
    }
    out += char(v);
  }
  void zigzag(std::int64_t v) { varint((std::uint64_t(v) << 1) ^ std::uint64_t(v >> 63)); }
  void field(std::int16_t id, std::uint8_t type) {
    std::int16_t delta = id - last_.back();
    if (delta > 0 && delta <= 15) {
      out += char((delta << 4) | type);
    } else {
      out += char(type);
      zigzag(id);
    }
    last_.back() = id;
  }
  void i32(std::int16_t id, std::int32_t v) { field(id, TI32), zigzag(v); }
  void i64(std::int16_t id, std::int64_t v) { field(id, TI64), zigzag(v); }
  void binary(std::string_view s) { varint(s.size()), out += s; }
  void binary(std::int16_t id, std::string_view s) { field(id, TBinary), binary(s); }
  void list(std::int16_t id, std::uint8_t elem, std::size_t n) {
    field(id, TList);
    list_header(elem, n);
  }
  void list_header(std::uint8_t elem, std::size_t n) {
    if (n < 15) {
      out += char((n << 4) | elem);
    } else {
      out += char(0xf0 | elem);
      varint(n);
    }
  }
  void begin(std::int16_t id) { field(id, TStruct), begin(); }
  void begin() { last_.push_back(0); }  // a struct as a list element
  void end() {
    out += '\0';
    last_.pop_back();
  }

 private:
  std::vector<std::int16_t> last_{0};
};

struct Failure {
  std::string text;
};
[[noreturn]] void fail(std::string text) { throw Failure{std::move(text)}; }

// Reads the compact protocol from [p, end); `on_field` returns false for a
// field it does not read, which is then skipped by its type.
class ThriftReader {
 public:
  ThriftReader(const char* p, const char* end) : p_(p), end_(end) {}
  const char* pos() const { return p_; }

  std::uint64_t varint() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (p_ == end_) fail("truncated metadata");
      auto b = std::uint8_t(*p_++);
      v |= std::uint64_t(b & 0x7f) << shift;
      if (!(b & 0x80)) return v;
    }
    fail("bad varint in metadata");
  }
  std::int64_t zigzag() {
    std::uint64_t u = varint();
    return std::int64_t(u >> 1) ^ -std::int64_t(u & 1);
  }
  std::int32_t i32() {
    std::int64_t v = zigzag();
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
      fail("bad i32 in metadata");
    return std::int32_t(v);
  }
  std::string_view binary() {
    std::uint64_t n = varint();
    if (n > std::uint64_t(end_ - p_)) fail("truncated metadata");
    std::string_view s(p_, std::size_t(n));
    p_ += n;
    return s;
  }
  // Element type and count; the count is checked against the bytes left
  // (every element takes at least one byte).
  std::pair<std::uint8_t, std::uint64_t> list_header() {
    if (p_ == end_) fail("truncated metadata");
    auto b = std::uint8_t(*p_++);
    std::uint64_t n = b >> 4;
    if (n == 15) n = varint();
    if (n > std::uint64_t(end_ - p_)) fail("truncated metadata");
    return {std::uint8_t(b & 0x0f), n};
  }
  template <class OnElement>
  void list(std::uint8_t want, OnElement on_element) {
    auto [elem, n] = list_header();
    if (elem != want) fail("unexpected list element type");
    for (std::uint64_t i = 0; i < n; ++i) on_element();
  }

  template <class OnField>
  void read_struct(OnField on_field) {
    if (++depth_ > 32) fail("metadata nested too deep");
    std::int16_t last = 0;
    for (;;) {
      if (p_ == end_) fail("truncated metadata");
      auto b = std::uint8_t(*p_++);
      if (b == 0) break;
      std::uint8_t type = b & 0x0f;
      std::int64_t id = (b >> 4) ? last + (b >> 4) : zigzag();
      if (id < std::numeric_limits<std::int16_t>::min() || id > std::numeric_limits<std::int16_t>::max())
        fail("bad field id in metadata");
      last = std::int16_t(id);
      if (!on_field(last, type)) skip(type);
    }
    --depth_;
  }

  void skip(std::uint8_t type) {
    switch (type) {
      case TTrue:
      case TFalse: return;
      case TByte:
        if (p_ == end_) fail("truncated metadata");
        ++p_;
        return;
      case TI16:
      case TI32:
      case TI64: varint(); return;
      case TDouble:
        if (end_ - p_ < 8) fail("truncated metadata");
        p_ += 8;
        return;
      case TBinary: binary(); return;
      case TList:
      case TSet: {
        auto [elem, n] = list_header();
        for (std::uint64_t i = 0; i < n; ++i) skip_element(elem);
        return;
      }
      case TMap: {
        std::uint64_t n = varint();
        if (n == 0) return;
        if (n > std::uint64_t(end_ - p_)) fail("truncated metadata");
        if (p_ == end_) fail("truncated metadata");
        auto kv = std::uint8_t(*p_++);
        for (std::uint64_t i = 0; i < n; ++i) skip_element(kv >> 4), skip_element(kv & 0x0f);
        return;
      }
      case TStruct: read_struct([](std::int16_t, std::uint8_t) { return false; }); return;
      default: fail("bad type " + std::to_string(type) + " in metadata");
    }
  }

 private:
  // Booleans inside containers take one byte.
  void skip_element(std::uint8_t type) {
    if (type == TTrue || type == TFalse) return skip(TByte);
    if (++depth_ > 32) fail("metadata nested too deep");
    skip(type);
    --depth_;
  }

  const char* p_;
  const char* end_;
  int depth_ = 0;
};

void expect_type(std::uint8_t got, std::uint8_t want) {
  if (got != want) fail("unexpected field type in metadata");
}

void write_page(ThriftWriter& w, std::string_view data, std::int64_t values) {
  ThriftWriter h;
  h.i32(1, kDataPage);
  h.i32(2, std::int32_t(data.size()));
  h.i32(3, std::int32_t(data.size()));
  h.begin(5);
  h.i32(1, std::int32_t(values));
  h.i32(2, kPlain);
  h.i32(3, kRle);
  h.i32(4, kRle);
  h.end();
  h.out += '\0';
  w.out += h.out;
  w.out += data;
}

void put_le64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out += char(v >> (8 * i));
}
void put_le32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += char(v >> (8 * i));
}
std::uint32_t get_le32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | std::uint8_t(p[i]);
  return v;
}

struct ColumnMeta {
  std::int32_t type = -1;
  std::int32_t codec = -1;
  std::int64_t num_values = -1;
  std::int64_t compressed = -1;
  std::int64_t data_page_offset = -1;
  bool dictionary = false;
};

ColumnMeta read_column_meta(ThriftReader& r) {
  ColumnMeta m;
  r.read_struct([&](std::int16_t id, std::uint8_t t) {
    switch (id) {
      case 1: expect_type(t, TI32), m.type = r.i32(); return true;
      case 4: expect_type(t, TI32), m.codec = r.i32(); return true;
      case 5: expect_type(t, TI64), m.num_values = r.zigzag(); return true;
      case 7: expect_type(t, TI64), m.compressed = r.zigzag(); return true;
      case 9: expect_type(t, TI64), m.data_page_offset = r.zigzag(); return true;
      case 11: m.dictionary = true; return false;
      default: return false;
    }
  });
  return m;
}
}  // namespace

ov::Result<std::string> write_parquet(const RecordBatch& batch) {
  const auto& fields = batch.schema->fields;
  for (const auto& f : fields) {
    if (f.nullable || (f.type.id != TypeId::Int64 && f.type.id != TypeId::Utf8))
      return ov::Error("unsupported column " + f.name + " of type " + f.type.to_string());
  }
  ThriftWriter file;
  file.out = kMagic;
  struct Written {
    std::uint64_t offset, size;
  };
  std::vector<Written> chunks;
  for (std::size_t c = 0; c < fields.size(); ++c) {
    const auto& col = *batch.columns[c];
    std::uint64_t start = file.out.size();
    std::string page;
    std::int64_t in_page = 0;
    for (std::int64_t i = 0; i < batch.num_rows; ++i) {
      if (fields[c].type.id == TypeId::Int64) {
        put_le64(page, std::uint64_t(col.int64_at(i)));
      } else {
        auto s = col.bytes_at(i);
        put_le32(page, std::uint32_t(s.size()));
        page += s;
      }
      if (++in_page, page.size() >= kParquetPageBytes) {
        write_page(file, page, in_page);
        page.clear(), in_page = 0;
      }
    }
    if (in_page || batch.num_rows == 0) write_page(file, page, in_page);
    chunks.push_back({start, file.out.size() - start});
  }

  ThriftWriter m;
  m.i32(1, 1);
  m.list(2, TStruct, fields.size() + 1);
  m.begin();
  m.binary(4, "schema");
  m.i32(5, std::int32_t(fields.size()));
  m.end();
  for (const auto& f : fields) {
    bool text = f.type.id == TypeId::Utf8;
    m.begin();
    m.i32(1, text ? kByteArray : kInt64);
    m.i32(3, kRequired);
    m.binary(4, f.name);
    if (text) {
      m.i32(6, kUtf8);
      m.begin(10);  // LogicalType: STRING
      m.begin(1);
      m.end();
      m.end();
    }
    m.end();
  }
  m.i64(3, batch.num_rows);
  m.list(4, TStruct, 1);
  m.begin();
  m.list(1, TStruct, fields.size());
  std::uint64_t total = 0;
  for (std::size_t c = 0; c < fields.size(); ++c) {
    bool text = fields[c].type.id == TypeId::Utf8;
    total += chunks[c].size;
    m.begin();
    m.i64(2, std::int64_t(chunks[c].offset));
    m.begin(3);
    m.i32(1, text ? kByteArray : kInt64);
    m.list(2, TI32, 2);
    m.zigzag(kPlain), m.zigzag(kRle);
    m.list(3, TBinary, 1);
    m.binary(fields[c].name);
    m.i32(4, kUncompressed);
    m.i64(5, batch.num_rows);
    m.i64(6, std::int64_t(chunks[c].size));
    m.i64(7, std::int64_t(chunks[c].size));
    m.i64(9, std::int64_t(chunks[c].offset));
    m.end();
    m.end();
  }
  m.i64(2, std::int64_t(total));
  m.i64(3, batch.num_rows);
  m.end();
  m.binary(6, "orvane");
  m.out += '\0';

  if (m.out.size() > std::numeric_limits<std::uint32_t>::max()) return ov::Error("footer too large");
  file.out += m.out;
  put_le32(file.out, std::uint32_t(m.out.size()));
  file.out += kMagic;
  return std::move(file.out);
}

ov::Result<ParquetFile> open_parquet(std::string_view bytes) {
  try {
    if (bytes.size() < 12 || bytes.substr(0, 4) != kMagic || bytes.substr(bytes.size() - 4) != kMagic)
      fail("not a parquet file (bad magic)");
    std::uint64_t footer_len = get_le32(bytes.data() + bytes.size() - 8);
    if (footer_len > bytes.size() - 12) fail("footer length " + std::to_string(footer_len) + " exceeds the file");
    const std::uint64_t data_end = bytes.size() - 8 - footer_len;
    ThriftReader r(bytes.data() + data_end, bytes.data() + bytes.size() - 8);

    struct Element {
      std::string name;
      std::int32_t type = -1, repetition = -1, converted = -1;
      std::int64_t children = -1;
      bool string_logical = false;
    };
    std::vector<Element> schema;
    std::int64_t num_rows = -1;
    ParquetFile file;
    file.bytes = bytes;
    std::vector<std::vector<ColumnMeta>> groups_meta;
    std::vector<std::vector<std::int64_t>> group_offsets;
    std::vector<std::int64_t> group_rows;

    r.read_struct([&](std::int16_t id, std::uint8_t t) {
      if (id == 2) {
        expect_type(t, TList);
        r.list(TStruct, [&] {
          Element e;
          r.read_struct([&](std::int16_t fid, std::uint8_t ft) {
            switch (fid) {
              case 1: expect_type(ft, TI32), e.type = r.i32(); return true;
              case 3: expect_type(ft, TI32), e.repetition = r.i32(); return true;
              case 4: expect_type(ft, TBinary), e.name = std::string(r.binary()); return true;
              case 5: expect_type(ft, TI32), e.children = r.i32(); return true;
              case 6: expect_type(ft, TI32), e.converted = r.i32(); return true;
              case 10:
                expect_type(ft, TStruct);
                r.read_struct([&](std::int16_t lid, std::uint8_t) {
                  if (lid == 1) e.string_logical = true;
                  return false;
                });
                return true;
              default: return false;
            }
          });
          schema.push_back(std::move(e));
        });
        return true;
      }
      if (id == 3) {
        expect_type(t, TI64);
        num_rows = r.zigzag();
        return true;
      }
      if (id == 4) {
        expect_type(t, TList);
        r.list(TStruct, [&] {
          std::vector<ColumnMeta> cols;
          std::vector<std::int64_t> offsets;
          std::int64_t rows = -1;
          r.read_struct([&](std::int16_t gid, std::uint8_t gt) {
            if (gid == 1) {
              expect_type(gt, TList);
              r.list(TStruct, [&] {
                std::optional<ColumnMeta> meta;
                r.read_struct([&](std::int16_t cid, std::uint8_t ct) {
                  if (cid == 1) fail("unsupported column chunk in another file");
                  if (cid != 3) return false;
                  expect_type(ct, TStruct);
                  meta = read_column_meta(r);
                  return true;
                });
                if (!meta) fail("unsupported column chunk without metadata");
                cols.push_back(*meta);
              });
              return true;
            }
            if (gid == 3) {
              expect_type(gt, TI64);
              rows = r.zigzag();
              return true;
            }
            return false;
          });
          groups_meta.push_back(std::move(cols));
          group_rows.push_back(rows);
        });
        return true;
      }
      return false;
    });

    if (schema.empty() || schema[0].children < 0 || std::size_t(schema[0].children) != schema.size() - 1)
      fail("unsupported nested schema");
    auto fields = std::make_shared<ov::query::Schema>();
    for (std::size_t i = 1; i < schema.size(); ++i) {
      const auto& e = schema[i];
      if (e.children >= 0) fail("unsupported nested schema");
      if (e.repetition != kRequired) fail("unsupported repetition type " + std::to_string(e.repetition));
      TypeId id;
      if (e.type == kInt64)
        id = TypeId::Int64;
      else if (e.type == kByteArray)
        id = (e.string_logical || e.converted == kUtf8) ? TypeId::Utf8 : TypeId::Binary;
      else
        fail("unsupported physical type " + std::to_string(e.type));
      fields->fields.push_back({e.name, DataType::of(id), false});
    }
    file.schema = fields;

    std::int64_t rows_total = 0;
    for (std::size_t g = 0; g < groups_meta.size(); ++g) {
      const auto& cols = groups_meta[g];
      if (cols.size() != fields->fields.size()) fail("row group column count does not match the schema");
      if (group_rows[g] < 0) fail("row group without a row count");
      ParquetFile::RowGroup rg;
      rg.num_rows = group_rows[g];
      for (std::size_t c = 0; c < cols.size(); ++c) {
        const auto& m = cols[c];
        if (m.codec != kUncompressed) fail("unsupported codec " + std::to_string(m.codec));
        if (m.dictionary) fail("unsupported dictionary page");
        if (m.type != schema[c + 1].type) fail("column chunk type does not match the schema");
        if (m.num_values != rg.num_rows) fail("column chunk value count does not match its row group");
        if (m.data_page_offset < 4 || m.compressed < 0 || std::uint64_t(m.data_page_offset) > data_end ||
            std::uint64_t(m.compressed) > data_end - std::uint64_t(m.data_page_offset))
          fail("column chunk outside the file");
        rg.columns.push_back({std::uint64_t(m.data_page_offset), std::uint64_t(m.compressed), m.num_values});
      }
      if (__builtin_add_overflow(rows_total, rg.num_rows, &rows_total)) fail("row count overflow");
      file.row_groups.push_back(std::move(rg));
    }
    if (num_rows != rows_total) fail("file row count does not match its row groups");
    return file;
  } catch (const Failure& f) {
    return ov::Error(f.text);
  }
}

ov::Result<RecordBatch> read_parquet_row_group(const ParquetFile& file, std::size_t index) {
  if (index >= file.row_groups.size()) return ov::Error("no row group " + std::to_string(index));
  const auto& rg = file.row_groups[index];
  std::vector<ov::query::ArrayRef> columns;
  try {
    for (std::size_t c = 0; c < rg.columns.size(); ++c) {
      const auto& chunk = rg.columns[c];
      const auto& field = file.schema->fields[c];
      const char* p = file.bytes.data() + chunk.offset;
      const char* end = p + chunk.size;
      ArrayBuilder b(field.type);
      std::int64_t seen = 0;
      while (seen < chunk.num_values) {
        ThriftReader r(p, end);
        std::int32_t type = -1, size = -1, csize = -1, values = -1, encoding = -1;
        r.read_struct([&](std::int16_t id, std::uint8_t t) {
          switch (id) {
            case 1: expect_type(t, TI32), type = r.i32(); return true;
            case 2: expect_type(t, TI32), size = r.i32(); return true;
            case 3: expect_type(t, TI32), csize = r.i32(); return true;
            case 5:
              expect_type(t, TStruct);
              r.read_struct([&](std::int16_t did, std::uint8_t dt) {
                if (did == 1) return expect_type(dt, TI32), values = r.i32(), true;
                if (did == 2) return expect_type(dt, TI32), encoding = r.i32(), true;
                return false;
              });
              return true;
            default: return false;
          }
        });
        if (type != kDataPage) fail("unsupported page type " + std::to_string(type));
        if (encoding != kPlain) fail("unsupported encoding " + std::to_string(encoding));
        if (size < 0 || size != csize) fail("page sizes disagree");
        if (values < 0 || values > chunk.num_values - seen) fail("page value count exceeds its column chunk");
        p = r.pos();
        if (std::size_t(size) > std::size_t(end - p)) fail("page outside its column chunk");
        const char* q = p;
        const char* page_end = p + size;
        if (field.type.id == TypeId::Int64) {
          if (std::uint64_t(values) * 8 != std::uint64_t(size)) fail("page size does not match its values");
          for (std::int32_t i = 0; i < values; ++i, q += 8) {
            std::uint64_t v = 0;
            for (int k = 7; k >= 0; --k) v = (v << 8) | std::uint8_t(q[k]);
            b.append_int(std::int64_t(v));
          }
        } else {
          for (std::int32_t i = 0; i < values; ++i) {
            if (page_end - q < 4) fail("value outside its page");
            std::uint32_t n = get_le32(q);
            q += 4;
            if (n > std::uint64_t(page_end - q)) fail("value outside its page");
            std::string_view v(q, n);
            if (field.type.id == TypeId::Utf8 && !ov::util::valid_utf8(v))
              fail("invalid UTF-8 in column " + field.name);
            b.append_bytes(v);
            q += n;
          }
          if (q != page_end) fail("page size does not match its values");
        }
        p = page_end;
        seen += values;
        if (values == 0 && p == end) break;
      }
      if (seen != chunk.num_values) fail("column chunk ends before its values");
      auto arr = b.finish();
      if (!arr.ok()) fail(arr.message());
      columns.push_back(*arr);
    }
  } catch (const Failure& f) {
    return ov::Error(f.text);
  }
  return ov::query::make_record_batch(file.schema, std::move(columns), rg.num_rows);
}

}  // namespace ov::server::obs
