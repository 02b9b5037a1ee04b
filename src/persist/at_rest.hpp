// The at-rest value cipher: ChaCha20-Poly1305 (RFC 8439, empty associated
// data) over stored values. Sealed values start with the marker byte 0xE6,
// so values written without a key stay readable as plaintext.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ov/util/result.hpp"

namespace ov::persist {

struct AtRestKey {
  std::array<uint8_t, 32> bytes{};
};
using AtRestKeyHandle = std::shared_ptr<const AtRestKey>;

inline constexpr uint8_t kSealMarker = 0xE6;
inline constexpr size_t kSealOverhead = 29;  // marker + 12-byte nonce + 16-byte tag
inline constexpr std::string_view kDecryptFailed = "decryption failed (wrong key or tampered ciphertext)";

// SHA-256 of the passphrase bytes exactly as given (not trimmed).
AtRestKey derive_at_rest_key(std::string_view passphrase);
// Reads ORVANE_ENCRYPTION_KEY once; none when unset or empty.
AtRestKeyHandle at_rest_key_from_env();

std::string seal_at_rest_value(const AtRestKey& key, std::string_view plaintext);
Result<std::string> decrypt_at_rest_value(const AtRestKey& key, std::string_view stored);

// The AEAD primitive itself (exposed for known-answer tests).
std::string chacha20poly1305_seal(const AtRestKey& key, const std::array<uint8_t, 12>& nonce,
                                  std::string_view aad, std::string_view plaintext);

}  // namespace ov::persist
