#include "ov/util/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

#include "ov/util/hex.hpp"

namespace ov::util {
namespace {
[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "fatal: %s failed\n", what);
  std::abort();
}
template <size_t N>
std::array<uint8_t, N> digest(const EVP_MD* md, std::string_view data) {
  std::array<uint8_t, N> out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1 || len != N)
    fatal("digest");
  return out;
}
}  // namespace

Sha1Digest sha1(std::string_view data) { return digest<20>(EVP_sha1(), data); }
Sha256Digest sha256(std::string_view data) { return digest<32>(EVP_sha256(), data); }

Sha256Digest hmac_sha256(std::string_view key, std::string_view data) {
  Sha256Digest out{};
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(),
           &len) == nullptr ||
      len != out.size())
    fatal("HMAC-SHA256");
  return out;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1)
    fatal("SHA-256 init");
}
Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256::update(std::string_view data) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1)
    fatal("SHA-256 update");
}
Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len) != 1)
    fatal("SHA-256 final");
  return out;
}

template <size_t N>
std::string digest_hex(const std::array<uint8_t, N>& d) {
  return to_hex(std::string_view(reinterpret_cast<const char*>(d.data()), N));
}
template std::string digest_hex<20>(const std::array<uint8_t, 20>&);
template std::string digest_hex<32>(const std::array<uint8_t, 32>&);

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void secure_random_bytes(void* out, size_t n) {
  if (n == 0) return;
  if (RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(n)) != 1)
    fatal("secure random source");
}
uint64_t secure_random_u64() {
  uint64_t v;
  secure_random_bytes(&v, sizeof v);
  return v;
}
}  // namespace ov::util
