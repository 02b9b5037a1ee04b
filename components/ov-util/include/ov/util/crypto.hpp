// Digests, MACs and the secure random source (OpenSSL 3).
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace ov::util {
using Sha1Digest = std::array<uint8_t, 20>;
using Sha256Digest = std::array<uint8_t, 32>;

Sha1Digest sha1(std::string_view data);
Sha256Digest sha256(std::string_view data);
Sha256Digest hmac_sha256(std::string_view key, std::string_view data);

// Incremental SHA-256 for streamed content.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  Sha256Digest finish();

 private:
  void* ctx_;
};

// Lowercase hexadecimal of a digest.
template <size_t N>
std::string digest_hex(const std::array<uint8_t, N>& d);
extern template std::string digest_hex<20>(const std::array<uint8_t, 20>&);
extern template std::string digest_hex<32>(const std::array<uint8_t, 32>&);

// Constant-time comparison for secrets and MACs.
bool constant_time_equal(std::string_view a, std::string_view b);

// Fills the buffer from the operating system's secure random source;
// aborts the process if the source fails (no weak fallback).
void secure_random_bytes(void* out, size_t n);
uint64_t secure_random_u64();
}  // namespace ov::util
