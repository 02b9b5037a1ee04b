#include "ov/query/arrow_ipc.hpp"

#include <flatbuffers/flatbuffers.h>

#include <cstring>

namespace ov::query {

namespace {

namespace fb = flatbuffers;
using fb::Offset;
using fb::Table;

// The flatbuffer tables of Arrow's Schema.fbs, Message.fbs and File.fbs
// that we use; a field's slot is 4 + 2 x its id, union fields take two ids
// (type, then value).
constexpr fb::voffset_t slot(int id) { return fb::voffset_t(4 + 2 * id); }

namespace field_ids {
constexpr int kName = 0, kNullable = 1, kTypeType = 2, kType = 3, kDictionary = 4, kChildren = 5;
}
namespace schema_ids {
constexpr int kEndianness = 0, kFields = 1;
}
namespace message_ids {
constexpr int kVersion = 0, kHeaderType = 1, kHeader = 2, kBodyLength = 3;
}
namespace batch_ids {
constexpr int kLength = 0, kNodes = 1, kBuffers = 2, kCompression = 3;
}
namespace footer_ids {
constexpr int kVersion = 0, kSchema = 1, kDictionaries = 2, kRecordBatches = 3;
}

// Type union members.
enum : std::uint8_t {
  kTypeNull = 1, kTypeInt = 2, kTypeFloatingPoint = 3, kTypeBinary = 4, kTypeUtf8 = 5, kTypeBool = 6,
  kTypeDate = 8, kTypeTimestamp = 10, kTypeInterval = 11, kTypeList = 12,
};
enum : std::uint8_t { kHeaderSchema = 1, kHeaderRecordBatch = 3 };
constexpr std::int16_t kMetadataV5 = 4;
constexpr std::size_t kAlign = 64;
constexpr char kMagic[] = "ARROW1";

struct FieldNodeStruct {
  std::int64_t length;
  std::int64_t null_count;
};
struct BufferStruct {
  std::int64_t offset;
  std::int64_t length;
};
struct alignas(8) BlockStruct {
  std::int64_t offset;
  std::int32_t metadata_length;
  std::int32_t pad;
  std::int64_t body_length;
};
static_assert(sizeof(FieldNodeStruct) == 16 && sizeof(BufferStruct) == 16 && sizeof(BlockStruct) == 24);

std::size_t padded(std::size_t n) { return (n + kAlign - 1) / kAlign * kAlign; }

// ---- writing

Offset<Table> build_type(fb::FlatBufferBuilder& b, const DataType& t, std::uint8_t& type_type) {
  auto start = b.StartTable();
  switch (t.id) {
    case TypeId::Null: type_type = kTypeNull; break;
    case TypeId::Boolean: type_type = kTypeBool; break;
    case TypeId::Int32: case TypeId::Int64:
      type_type = kTypeInt;
      b.AddElement<std::int32_t>(slot(0), t.id == TypeId::Int32 ? 32 : 64, 0);
      b.AddElement<std::uint8_t>(slot(1), 1, 0);
      break;
    case TypeId::Float32: case TypeId::Float64:
      type_type = kTypeFloatingPoint;
      b.AddElement<std::int16_t>(slot(0), t.id == TypeId::Float32 ? 1 : 2, 0);
      break;
    case TypeId::Utf8: type_type = kTypeUtf8; break;
    case TypeId::Binary: type_type = kTypeBinary; break;
    case TypeId::List: type_type = kTypeList; break;
    case TypeId::Timestamp:
      type_type = kTypeTimestamp;
      b.AddElement<std::int16_t>(slot(0), 2, 0);  // MICROSECOND
      break;
    case TypeId::Date32:
      type_type = kTypeDate;
      b.AddElement<std::int16_t>(slot(0), 0, 1);  // DAY (MILLISECOND is the default)
      break;
    case TypeId::Interval:
      type_type = kTypeInterval;
      b.AddElement<std::int16_t>(slot(0), 2, 0);  // MONTH_DAY_NANO
      break;
  }
  return Offset<Table>(b.EndTable(start));
}

Offset<Table> build_field(fb::FlatBufferBuilder& b, const Field& f) {
  std::vector<Offset<Table>> children;
  if (f.type.id == TypeId::List && f.type.item) children.push_back(build_field(b, *f.type.item));
  auto name = b.CreateString(f.name);
  std::uint8_t type_type = 0;
  auto type = build_type(b, f.type, type_type);
  auto kids = b.CreateVector(children);
  auto start = b.StartTable();
  b.AddOffset(slot(field_ids::kName), name);
  b.AddElement<std::uint8_t>(slot(field_ids::kNullable), f.nullable ? 1 : 0, 0);
  b.AddElement<std::uint8_t>(slot(field_ids::kTypeType), type_type, 0);
  b.AddOffset(slot(field_ids::kType), type);
  b.AddOffset(slot(field_ids::kChildren), kids);
  return Offset<Table>(b.EndTable(start));
}

Offset<Table> build_schema(fb::FlatBufferBuilder& b, const Schema& s) {
  std::vector<Offset<Table>> fields;
  for (const auto& f : s.fields) fields.push_back(build_field(b, f));
  auto vec = b.CreateVector(fields);
  auto start = b.StartTable();
  b.AddElement<std::int16_t>(slot(schema_ids::kEndianness), 0, 0);
  b.AddOffset(slot(schema_ids::kFields), vec);
  return Offset<Table>(b.EndTable(start));
}

std::string message_bytes(fb::FlatBufferBuilder& b, std::uint8_t header_type, Offset<Table> header,
                          std::int64_t body_length) {
  auto start = b.StartTable();
  b.AddElement<std::int16_t>(slot(message_ids::kVersion), kMetadataV5, 0);
  b.AddElement<std::uint8_t>(slot(message_ids::kHeaderType), header_type, 0);
  b.AddOffset(slot(message_ids::kHeader), header);
  b.AddElement<std::int64_t>(slot(message_ids::kBodyLength), body_length, 0);
  b.Finish(Offset<Table>(b.EndTable(start)));
  // Continuation, length, flatbuffer, padding to the alignment.
  const std::size_t fb_len = b.GetSize();
  const std::size_t meta_len = padded(8 + fb_len) - 8;
  std::string out(8 + meta_len, '\0');
  const std::uint32_t cont = 0xFFFFFFFFu;
  const std::int32_t len = std::int32_t(meta_len);
  std::memcpy(out.data(), &cont, 4);
  std::memcpy(out.data() + 4, &len, 4);
  std::memcpy(out.data() + 8, b.GetBufferPointer(), fb_len);
  return out;
}

struct BodyWriter {
  std::string body;
  std::vector<FieldNodeStruct> nodes;
  std::vector<BufferStruct> buffers;

  void add_buffer(const void* p, std::size_t n) {
    buffers.push_back({std::int64_t(body.size()), std::int64_t(n)});
    body.append(static_cast<const char*>(p), n);
    body.resize(padded(body.size()), '\0');
  }
  void add_buffer(const Buffer& b, std::size_t n) {
    if (!b || n == 0) return add_buffer(nullptr, 0);
    add_buffer(b->data(), std::min(n, b->size()));
  }
  void add_array(const Array& a) {
    nodes.push_back({a.length, a.type.id == TypeId::Null ? a.length : a.null_count});
    if (a.type.id == TypeId::Null) return;
    add_buffer(a.null_count > 0 ? a.validity : Buffer(), std::size_t((a.length + 7) / 8));
    switch (a.type.id) {
      case TypeId::Boolean: add_buffer(a.values, std::size_t((a.length + 7) / 8)); break;
      case TypeId::Utf8: case TypeId::Binary:
        add_buffer(a.values, std::size_t(a.length + 1) * 4);
        add_buffer(a.data, std::size_t(a.length ? a.offset_at(a.length) : 0));
        break;
      case TypeId::List:
        add_buffer(a.values, std::size_t(a.length + 1) * 4);
        add_array(*a.child);
        break;
      default: add_buffer(a.values, std::size_t(a.length) * a.type.fixed_width()); break;
    }
  }
};

}  // namespace

Status IpcFileWriter::emit(std::string_view bytes) {
  OV_TRY(sink_(bytes));
  offset_ += bytes.size();
  return {};
}

Result<IpcFileWriter> IpcFileWriter::start(SchemaRef schema, Sink sink) {
  IpcFileWriter w(std::move(schema), std::move(sink));
  std::string head(kAlign, '\0');
  std::memcpy(head.data(), kMagic, 6);
  OV_TRY(w.emit(head));
  fb::FlatBufferBuilder b;
  auto s = build_schema(b, *w.schema_);
  OV_TRY(w.emit(message_bytes(b, kHeaderSchema, s, 0)));
  return w;
}

Status IpcFileWriter::write(const RecordBatch& batch) {
  if (finished_) return Error("writer already finished");
  if (batch.columns.size() != schema_->fields.size()) return Error("batch does not match the file's schema");
  BodyWriter body;
  for (const auto& c : batch.columns) body.add_array(*c);
  fb::FlatBufferBuilder b;
  auto nodes = b.CreateVectorOfStructs(body.nodes.data(), body.nodes.size());
  auto bufs = b.CreateVectorOfStructs(body.buffers.data(), body.buffers.size());
  auto start = b.StartTable();
  b.AddElement<std::int64_t>(slot(batch_ids::kLength), batch.num_rows, 0);
  b.AddOffset(slot(batch_ids::kNodes), nodes);
  b.AddOffset(slot(batch_ids::kBuffers), bufs);
  auto header = Offset<Table>(b.EndTable(start));
  std::string meta = message_bytes(b, kHeaderRecordBatch, header, std::int64_t(body.body.size()));
  Block block{std::int64_t(offset_), std::int32_t(meta.size()), std::int64_t(body.body.size())};
  OV_TRY(emit(meta));
  OV_TRY(emit(body.body));
  blocks_.push_back(block);
  return {};
}

Status IpcFileWriter::finish() {
  if (finished_) return Error("writer already finished");
  finished_ = true;
  const std::uint32_t eos[2] = {0xFFFFFFFFu, 0};
  OV_TRY(emit(std::string_view(reinterpret_cast<const char*>(eos), 8)));
  fb::FlatBufferBuilder b;
  auto schema = build_schema(b, *schema_);
  std::vector<BlockStruct> blocks;
  for (const auto& bl : blocks_) blocks.push_back({bl.offset, bl.metadata_length, 0, bl.body_length});
  auto dicts = b.CreateVectorOfStructs<BlockStruct>(nullptr, 0);
  auto batches = b.CreateVectorOfStructs(blocks.data(), blocks.size());
  auto start = b.StartTable();
  b.AddElement<std::int16_t>(slot(footer_ids::kVersion), kMetadataV5, 0);
  b.AddOffset(slot(footer_ids::kSchema), schema);
  b.AddOffset(slot(footer_ids::kDictionaries), dicts);
  b.AddOffset(slot(footer_ids::kRecordBatches), batches);
  b.Finish(Offset<Table>(b.EndTable(start)));
  OV_TRY(emit(std::string_view(reinterpret_cast<const char*>(b.GetBufferPointer()), b.GetSize())));
  const std::int32_t len = std::int32_t(b.GetSize());
  OV_TRY(emit(std::string_view(reinterpret_cast<const char*>(&len), 4)));
  return emit(std::string_view(kMagic, 6));
}

// ---- reading

namespace {

constexpr int kMaxFieldDepth = 32;  // within the verifier's table depth of 64

template <class T>
T field_of(const Table* t, int id, T def) {
  return t->GetField<T>(slot(id), def);
}
const Table* table_of(const Table* t, int id) { return t->GetPointer<const Table*>(slot(id)); }
template <class T>
const fb::Vector<T>* vector_of(const Table* t, int id) {
  return t->GetPointer<const fb::Vector<T>*>(slot(id));
}

bool verify_type_table(fb::Verifier& v, const Table* t, std::uint8_t type_type) {
  if (!t->VerifyTableStart(v)) return false;
  bool ok = true;
  switch (type_type) {
    case kTypeInt:
      ok = t->VerifyField<std::int32_t>(v, slot(0), 4) && t->VerifyField<std::uint8_t>(v, slot(1), 1);
      break;
    case kTypeTimestamp:
      ok = t->VerifyField<std::int16_t>(v, slot(0), 2) && t->VerifyOffset(v, slot(1)) &&
           v.VerifyString(t->GetPointer<const fb::String*>(slot(1)));
      break;
    case kTypeFloatingPoint: case kTypeDate: case kTypeInterval:
      ok = t->VerifyField<std::int16_t>(v, slot(0), 2);
      break;
    default: break;  // the other types' tables are read for nothing
  }
  return ok && v.EndTable();
}

bool verify_field(fb::Verifier& v, const Table* t, int depth) {
  if (depth > kMaxFieldDepth || !t->VerifyTableStart(v)) return false;
  if (!t->VerifyOffset(v, slot(field_ids::kName)) || !v.VerifyString(t->GetPointer<const fb::String*>(slot(0))))
    return false;
  if (!t->VerifyField<std::uint8_t>(v, slot(field_ids::kNullable), 1) ||
      !t->VerifyField<std::uint8_t>(v, slot(field_ids::kTypeType), 1) || !t->VerifyOffset(v, slot(field_ids::kType)))
    return false;
  if (auto ty = table_of(t, field_ids::kType);
      ty && !verify_type_table(v, ty, t->GetField<std::uint8_t>(slot(field_ids::kTypeType), 0)))
    return false;
  if (!t->VerifyOffset(v, slot(field_ids::kDictionary)) || !t->VerifyOffset(v, slot(field_ids::kChildren)))
    return false;
  if (auto kids = vector_of<Offset<Table>>(t, field_ids::kChildren)) {
    if (!v.VerifyVector(kids)) return false;
    for (fb::uoffset_t i = 0; i < kids->size(); ++i)
      if (!verify_field(v, kids->Get(i), depth + 1)) return false;
  }
  return v.EndTable();
}

bool verify_schema(fb::Verifier& v, const Table* t) {
  if (!t->VerifyTableStart(v) || !t->VerifyField<std::int16_t>(v, slot(schema_ids::kEndianness), 2) ||
      !t->VerifyOffset(v, slot(schema_ids::kFields)))
    return false;
  if (auto fields = vector_of<Offset<Table>>(t, schema_ids::kFields)) {
    if (!v.VerifyVector(fields)) return false;
    for (fb::uoffset_t i = 0; i < fields->size(); ++i)
      if (!verify_field(v, fields->Get(i), 0)) return false;
  }
  return v.EndTable();
}

Result<DataType> read_type(const Table* field, int depth);

Result<Field> read_field(const Table* f, int depth) {
  Field out;
  if (auto name = f->GetPointer<const fb::String*>(slot(field_ids::kName))) out.name = name->str();
  out.nullable = field_of<std::uint8_t>(f, field_ids::kNullable, 0) != 0;
  if (table_of(f, field_ids::kDictionary)) return Error("dictionary-encoded fields are not supported");
  OV_ASSIGN_OR_RETURN(out.type, read_type(f, depth));
  return out;
}

Result<DataType> read_type(const Table* f, int depth) {
  const auto tt = field_of<std::uint8_t>(f, field_ids::kTypeType, 0);
  const Table* ty = table_of(f, field_ids::kType);
  if (!ty) return Error("field without type");
  switch (tt) {
    case kTypeNull: return DataType::of(TypeId::Null);
    case kTypeBool: return DataType::of(TypeId::Boolean);
    case kTypeUtf8: return DataType::of(TypeId::Utf8);
    case kTypeBinary: return DataType::of(TypeId::Binary);
    case kTypeInt: {
      const auto width = field_of<std::int32_t>(ty, 0, 0);
      const bool is_signed = field_of<std::uint8_t>(ty, 1, 0) != 0;
      if (is_signed && width == 32) return DataType::of(TypeId::Int32);
      if (is_signed && width == 64) return DataType::of(TypeId::Int64);
      return Error("unsupported integer type of width " + std::to_string(width));
    }
    case kTypeFloatingPoint: {
      const auto p = field_of<std::int16_t>(ty, 0, 0);
      if (p == 1) return DataType::of(TypeId::Float32);
      if (p == 2) return DataType::of(TypeId::Float64);
      return Error("unsupported floating-point precision");
    }
    case kTypeTimestamp:
      if (field_of<std::int16_t>(ty, 0, 0) != 2 || ty->GetPointer<const fb::String*>(slot(1)))
        return Error("only microsecond timestamps without a time zone are supported");
      return DataType::of(TypeId::Timestamp);
    case kTypeDate:
      if (field_of<std::int16_t>(ty, 0, 1) != 0) return Error("only Date32 is supported");
      return DataType::of(TypeId::Date32);
    case kTypeInterval:
      if (field_of<std::int16_t>(ty, 0, 0) != 2) return Error("only month-day-nano intervals are supported");
      return DataType::of(TypeId::Interval);
    case kTypeList: {
      auto kids = vector_of<Offset<Table>>(f, field_ids::kChildren);
      if (!kids || kids->size() != 1) return Error("list field needs one child");
      OV_ASSIGN_OR_RETURN(Field item, read_field(kids->Get(0), depth + 1));
      DataType t = DataType::list(item.type, item.nullable);
      return t;
    }
    default: return Error("unsupported type " + std::to_string(tt));
  }
}

Result<SchemaRef> read_schema(const Table* s) {
  auto out = std::make_shared<Schema>();
  if (field_of<std::int16_t>(s, schema_ids::kEndianness, 0) != 0) return Error("big-endian files are not supported");
  if (auto fields = vector_of<Offset<Table>>(s, schema_ids::kFields))
    for (fb::uoffset_t i = 0; i < fields->size(); ++i) {
      OV_ASSIGN_OR_RETURN(Field f, read_field(fields->Get(i), 0));
      out->fields.push_back(std::move(f));
    }
  return SchemaRef(std::move(out));
}

template <class T>
T load(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

struct BatchReader {
  const fb::Vector<const FieldNodeStruct*>* nodes;
  const fb::Vector<const BufferStruct*>* buffers;
  std::string_view body;
  fb::uoffset_t next_node = 0, next_buffer = 0;

  Result<Buffer> take_buffer(std::size_t need) {
    if (next_buffer >= buffers->size()) return Error("missing buffer");
    const auto* b = buffers->Get(next_buffer++);
    const std::int64_t off = load<std::int64_t>(reinterpret_cast<const std::uint8_t*>(b));
    const std::int64_t len = load<std::int64_t>(reinterpret_cast<const std::uint8_t*>(b) + 8);
    if (off < 0 || len < 0 || std::uint64_t(off) + std::uint64_t(len) > body.size())
      return Error("buffer outside the message body");
    if (std::size_t(len) < need) return Error("buffer shorter than its array needs");
    return std::make_shared<const std::vector<std::uint8_t>>(body.begin() + off, body.begin() + off + need);
  }

  Result<ArrayRef> read_array(const DataType& type) {
    if (next_node >= nodes->size()) return Error("missing field node");
    const auto* n = nodes->Get(next_node++);
    const std::int64_t length = load<std::int64_t>(reinterpret_cast<const std::uint8_t*>(n));
    const std::int64_t nulls = load<std::int64_t>(reinterpret_cast<const std::uint8_t*>(n) + 8);
    if (length < 0 || nulls < 0 || nulls > length || length > std::int64_t(INT32_MAX)) return Error("bad field node");
    auto a = std::make_shared<Array>();
    a->type = type;
    a->length = length;
    a->null_count = nulls;
    if (type.id == TypeId::Null) {
      a->null_count = length;
      return ArrayRef(a);
    }
    const std::size_t bits = std::size_t((length + 7) / 8);
    OV_ASSIGN_OR_RETURN(Buffer validity, take_buffer(nulls > 0 ? bits : 0));
    if (nulls > 0) a->validity = std::move(validity);
    switch (type.id) {
      case TypeId::Boolean: {
        OV_ASSIGN_OR_RETURN(a->values, take_buffer(bits));
        break;
      }
      case TypeId::Utf8: case TypeId::Binary: case TypeId::List: {
        OV_ASSIGN_OR_RETURN(a->values, take_buffer(std::size_t(length + 1) * 4));
        std::int32_t prev = a->offset_at(0);
        if (prev < 0) return Error("negative offset");
        for (std::int64_t i = 1; i <= length; ++i) {
          const std::int32_t cur = a->offset_at(i);
          if (cur < prev) return Error("offsets decrease");
          prev = cur;
        }
        if (type.id == TypeId::List) {
          OV_ASSIGN_OR_RETURN(a->child, read_array(type.item_type()));
          if (a->child->length < prev) return Error("list offsets beyond the child array");
        } else {
          OV_ASSIGN_OR_RETURN(a->data, take_buffer(std::size_t(prev)));
        }
        break;
      }
      default: {
        OV_ASSIGN_OR_RETURN(a->values, take_buffer(std::size_t(length) * type.fixed_width()));
        break;
      }
    }
    return ArrayRef(a);
  }
};

}  // namespace

Result<IpcFile> read_ipc_file(std::string_view bytes) {
  auto fail = [](std::string m) { return Error("invalid Arrow IPC file: " + std::move(m)); };
  if (bytes.size() < 6 + 2 + 4 + 6 || bytes.compare(0, 6, kMagic) != 0 ||
      bytes.compare(bytes.size() - 6, 6, kMagic) != 0)
    return fail("missing ARROW1 magic");
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::int32_t footer_len = load<std::int32_t>(data + bytes.size() - 10);
  if (footer_len <= 0 || std::size_t(footer_len) > bytes.size() - 10 - 8) return fail("bad footer length");
  const std::uint8_t* footer = data + bytes.size() - 10 - std::size_t(footer_len);
  {
    fb::Verifier v(footer, std::size_t(footer_len));
    if (!v.VerifyOffset(0)) return fail("footer does not verify");
    const Table* t = fb::GetRoot<Table>(footer);
    if (!t->VerifyTableStart(v) || !t->VerifyField<std::int16_t>(v, slot(footer_ids::kVersion), 2) ||
        !t->VerifyOffset(v, slot(footer_ids::kSchema)) || !t->VerifyOffset(v, slot(footer_ids::kDictionaries)) ||
        !t->VerifyOffset(v, slot(footer_ids::kRecordBatches)))
      return fail("footer does not verify");
    if (auto s = table_of(t, footer_ids::kSchema); !s || !verify_schema(v, s)) return fail("schema does not verify");
    if (!v.VerifyVector(vector_of<const BlockStruct*>(t, footer_ids::kDictionaries)) ||
        !v.VerifyVector(vector_of<const BlockStruct*>(t, footer_ids::kRecordBatches)))
      return fail("block index does not verify");
  }
  const Table* ft = fb::GetRoot<Table>(footer);
  auto schema = read_schema(table_of(ft, footer_ids::kSchema));
  if (!schema.ok()) return fail(schema.message());
  if (auto dicts = vector_of<const BlockStruct*>(ft, footer_ids::kDictionaries); dicts && dicts->size() > 0)
    return fail("dictionaries are not supported");
  IpcFile out{*schema, {}};
  auto blocks = vector_of<const BlockStruct*>(ft, footer_ids::kRecordBatches);
  const std::size_t limit = bytes.size() - 10 - std::size_t(footer_len);
  for (fb::uoffset_t i = 0; blocks && i < blocks->size(); ++i) {
    const auto* raw = reinterpret_cast<const std::uint8_t*>(blocks->Get(i));
    const std::int64_t off = load<std::int64_t>(raw);
    const std::int32_t meta_len = load<std::int32_t>(raw + 8);
    const std::int64_t body_len = load<std::int64_t>(raw + 16);
    if (off < 0 || meta_len < 8 || body_len < 0 || std::uint64_t(off) + std::uint64_t(meta_len) > limit ||
        std::uint64_t(off) + std::uint64_t(meta_len) + std::uint64_t(body_len) > limit)
      return fail("block outside the file");
    const std::uint8_t* msg = data + off;
    std::size_t fb_at = 4, fb_len = std::size_t(meta_len) - 4;
    if (load<std::uint32_t>(msg) == 0xFFFFFFFFu) {
      fb_at = 8;
      fb_len = std::size_t(meta_len) - 8;
    }
    fb::Verifier v(msg + fb_at, fb_len);
    if (!v.VerifyOffset(0)) return fail("message does not verify");
    const Table* m = fb::GetRoot<Table>(msg + fb_at);
    if (!m->VerifyTableStart(v) || !m->VerifyField<std::int16_t>(v, slot(message_ids::kVersion), 2) ||
        !m->VerifyField<std::uint8_t>(v, slot(message_ids::kHeaderType), 1) ||
        !m->VerifyOffset(v, slot(message_ids::kHeader)) ||
        !m->VerifyField<std::int64_t>(v, slot(message_ids::kBodyLength), 8))
      return fail("message does not verify");
    if (field_of<std::uint8_t>(m, message_ids::kHeaderType, 0) != kHeaderRecordBatch)
      return fail("block is not a record batch");
    const Table* rb = table_of(m, message_ids::kHeader);
    if (!rb || !rb->VerifyTableStart(v) || !rb->VerifyField<std::int64_t>(v, slot(batch_ids::kLength), 8) ||
        !rb->VerifyOffset(v, slot(batch_ids::kNodes)) || !rb->VerifyOffset(v, slot(batch_ids::kBuffers)) ||
        !rb->VerifyOffset(v, slot(batch_ids::kCompression)))
      return fail("record batch does not verify");
    if (table_of(rb, batch_ids::kCompression)) return fail("compressed bodies are not supported");
    auto nodes = vector_of<const FieldNodeStruct*>(rb, batch_ids::kNodes);
    auto buffers = vector_of<const BufferStruct*>(rb, batch_ids::kBuffers);
    if (!nodes || !buffers || !v.VerifyVector(nodes) || !v.VerifyVector(buffers))
      return fail("record batch does not verify");
    BatchReader reader{nodes, buffers,
                       std::string_view(bytes.data() + off + meta_len, std::size_t(body_len))};
    const std::int64_t length = field_of<std::int64_t>(rb, batch_ids::kLength, 0);
    std::vector<ArrayRef> cols;
    for (const auto& f : (*schema)->fields) {
      auto a = reader.read_array(f.type);
      if (!a.ok()) return fail(a.message());
      cols.push_back(std::move(a).value());
    }
    auto batch = make_record_batch(*schema, std::move(cols), length);
    if (!batch.ok()) return fail(batch.message());
    out.batches.push_back(std::move(batch).value());
  }
  return out;
}

}  // namespace ov::query
