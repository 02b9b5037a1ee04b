// SeriesMeta <-> MessagePack by the declared record: written as the array of
// its six values; read from that array or from a map keyed by field name (or
// field index).
#include "ov/codec/engine.hpp"
#include "ov/tsdb/store.hpp"

namespace ov::tsdb {

Result<std::string> encode_series_meta(const SeriesMeta& m) {
  ov::codec::Writer w;
  ov::codec::encode(w, ov::codec::type_of<SeriesMeta>(), &m, /*named=*/false);
  OV_TRY(w.status());
  const auto& b = w.bytes();
  return std::string(b.begin(), b.end());
}

Result<SeriesMeta> decode_series_meta(std::string_view bytes) {
  return ov::codec::from_msgpack<SeriesMeta>(ov::codec::as_bytes(bytes));
}

}  // namespace ov::tsdb
