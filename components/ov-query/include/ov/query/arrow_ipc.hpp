// The Arrow IPC file format (the random-access form), written and read by
// our own code over the flatbuffer tables of Arrow's Schema, Message and
// File definitions (declared by hand here, built with the flatbuffers
// builder). The one Arrow IPC writer of the server: SQL spill files and
// dataset exports.
//
// Written form: metadata version 5, 64-byte alignment, no compression, no
// dictionaries: "ARROW1" and 58 zero bytes; the schema message; one
// record-batch message per batch (continuation 0xFFFFFFFF, metadata length,
// the Message flatbuffer padded to the alignment, then the body, each
// buffer padded to 64 bytes); at finish the end-of-stream marker, the
// Footer (schema and block index), its length and "ARROW1".
//
// The reader takes the whole file in memory and checks every flatbuffer
// with the flatbuffers verifier and every buffer against its message body,
// so a damaged or hostile file gives an error, never a read out of bounds.
// Types read: those of ov/query/columnar.hpp (Int8/Int16 are refused).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ov/query/columnar.hpp"
#include "ov/util/result.hpp"

namespace ov::query {

class IpcFileWriter {
 public:
  // Receives the bytes in order; an error stops the writer.
  using Sink = std::function<Status(std::string_view bytes)>;

  // Writes the leading magic and the schema message.
  static Result<IpcFileWriter> start(SchemaRef schema, Sink sink);

  // Appends one batch (its schema must equal the writer's).
  Status write(const RecordBatch& batch);
  // Appends the footer; the writer takes nothing after it.
  Status finish();

  std::uint64_t bytes_written() const { return offset_; }
  std::size_t batches_written() const { return blocks_.size(); }

 private:
  struct Block {
    std::int64_t offset;
    std::int32_t metadata_length;
    std::int64_t body_length;
  };
  IpcFileWriter(SchemaRef schema, Sink sink) : schema_(std::move(schema)), sink_(std::move(sink)) {}
  Status emit(std::string_view bytes);

  SchemaRef schema_;
  Sink sink_;
  std::uint64_t offset_ = 0;
  std::vector<Block> blocks_;
  bool finished_ = false;
};

struct IpcFile {
  SchemaRef schema;
  std::vector<RecordBatch> batches;
};

// Reads a whole IPC file held in memory.
Result<IpcFile> read_ipc_file(std::string_view bytes);

}  // namespace ov::query
