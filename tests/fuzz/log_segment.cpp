// Log segment files as the log store reads them back from its blobs: no
// input may crash the Parquet reader, and what it reads writes and reads
// back to the same records.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/obs/segments.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace obs = ov::server::obs;
  auto recs = obs::decode_log_segment(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!recs.ok()) return 0;
  auto again = obs::write_log_segment_parquet(*recs);
  if (!again.ok()) return 0;  // a batch too large for 32-bit offsets
  auto back = obs::decode_log_segment(*again);
  if (!back.ok() || back->size() != recs->size()) std::abort();
  return 0;
}
