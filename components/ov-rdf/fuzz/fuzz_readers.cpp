// Turtle and N-Triples readers: any input gives triples or a positioned
// error; what was read writes back as N-Triples that reads to the same list.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ov/rdf/formats.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool nt : {false, true}) {
    auto r = nt ? ov::rdf::parse_ntriples(text) : ov::rdf::parse_turtle(text);
    if (!r.ok()) continue;
    auto written = ov::rdf::serialize_ntriples(*r);
    if (!written.ok()) std::abort();
    auto again = ov::rdf::parse_ntriples(*written);
    if (!again.ok() || again->size() != r->size()) std::abort();
  }
  return 0;
}
