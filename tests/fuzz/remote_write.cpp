// Remote-write bodies as the observability listener receives them: Snappy
// blocks or bare protocol buffers. No input may crash the decoder, and a
// decoded request's labels are valid UTF-8.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ov/util/text.hpp"
#include "server/obs/remote_write.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = ov::server::obs::decode_remote_write(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!r.ok()) return 0;
  for (const auto& ts : r->timeseries) {
    for (const auto& l : ts.labels)
      if (!ov::util::valid_utf8(l.name) || !ov::util::valid_utf8(l.value)) std::abort();
    (void)ov::server::obs::remote_write_series_key(ts.labels);
  }
  return 0;
}
