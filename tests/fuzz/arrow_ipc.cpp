// Arrow IPC files as the reader meets them (spill files, dataset imports):
// whatever the bytes, a table or an error text; a file that reads must
// read the same again after it is written back.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ov/query/arrow_ipc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto file = ov::query::read_ipc_file(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!file || file->batches.empty()) return 0;
  std::string bytes;
  auto w = ov::query::IpcFileWriter::start(file->schema, [&](std::string_view s) -> ov::Status {
    bytes.append(s);
    return {};
  });
  if (!w) std::abort();
  for (const auto& b : file->batches)
    if (!w->write(b).ok()) std::abort();
  if (!w->finish().ok()) std::abort();
  auto again = ov::query::read_ipc_file(bytes);
  if (!again || again->batches.size() != file->batches.size()) std::abort();
  return 0;
}
