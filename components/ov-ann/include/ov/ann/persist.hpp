// On-disk form of an IVF-PQ index: meta.bin, codes.bin and refine.bin, plus
// the node-id list ids.bin kept beside them by the embedding store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "ov/ann/ivfpq.hpp"
#include "ov/util/result.hpp"

namespace ov::ann {

// meta.bin as bytes (every field except codes, refine_codes and lists).
std::vector<std::uint8_t> encode_meta(const IvfPqIndex& index);

Status save_index_files(const IvfPqIndex& index, const std::filesystem::path& dir);
Result<IvfPqIndex> load_index_files(const std::filesystem::path& dir);
IvfPqIndex compact_index(const IvfPqIndex& index);

// The whole file copied out of a read-only mapping; nothing stays mapped.
Result<std::vector<std::uint8_t>> read_mapped(const std::filesystem::path& path);

// ids.bin: u64 count, then per entry a u32 byte length and the UTF-8 bytes.
Status write_ids_file(const std::filesystem::path& path, const std::vector<std::string>& node_ids);
// "corrupt ids.bin" on a short file or an entry running past the end;
// invalid UTF-8 becomes U+FFFD.
Result<std::vector<std::string>> read_ids_file(const std::filesystem::path& path);

}  // namespace ov::ann
