// MessagePack form of BlobManifest, by the declared record: the blob digest
// is the SHA-256 of exactly these bytes, so their layout must never drift.
#include "ov/codec/engine.hpp"
#include "ov/stores/blob.hpp"

namespace ov::stores {

Result<std::string> encode_blob_manifest_msgpack(const BlobManifest& m) {
  ov::codec::Writer w;
  ov::codec::encode(w, ov::codec::type_of<BlobManifest>(), &m);
  OV_TRY(w.status());
  const auto& b = w.bytes();
  return std::string(b.begin(), b.end());
}

Result<BlobManifest> decode_blob_manifest_msgpack(std::string_view bytes) {
  return ov::codec::from_msgpack<BlobManifest>(ov::codec::as_bytes(bytes));
}

}  // namespace ov::stores
