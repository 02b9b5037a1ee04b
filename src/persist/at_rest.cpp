#include "persist/at_rest.hpp"

#include <sodium.h>

#include <cstdlib>
#include <cstring>

#include "ov/util/crypto.hpp"
#include "server/config/settings_table.hpp"

namespace ov::persist {
namespace {
void ensure_sodium() {
  static const bool ok = sodium_init() >= 0;
  if (!ok) std::abort();  // no safe way to run without the cipher library
}
}  // namespace

AtRestKey derive_at_rest_key(std::string_view passphrase) {
  AtRestKey k;
  k.bytes = ov::util::sha256(passphrase);
  return k;
}

AtRestKeyHandle at_rest_key_from_env() {
  static const AtRestKeyHandle key = []() -> AtRestKeyHandle {
    const auto v = ov::server::setting_text("ORVANE_ENCRYPTION_KEY");
    if (!v || v->empty()) return nullptr;
    return std::make_shared<const AtRestKey>(derive_at_rest_key(*v));
  }();
  return key;
}

std::string chacha20poly1305_seal(const AtRestKey& key, const std::array<uint8_t, 12>& nonce, std::string_view aad,
                                  std::string_view plaintext) {
  ensure_sodium();
  std::string out(plaintext.size() + crypto_aead_chacha20poly1305_ietf_ABYTES, '\0');
  unsigned long long clen = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(
      reinterpret_cast<unsigned char*>(out.data()), &clen, reinterpret_cast<const unsigned char*>(plaintext.data()),
      plaintext.size(), reinterpret_cast<const unsigned char*>(aad.data()), aad.size(), nullptr, nonce.data(),
      key.bytes.data());
  out.resize(clen);
  return out;
}

std::string seal_at_rest_value(const AtRestKey& key, std::string_view plaintext) {
  std::array<uint8_t, 12> nonce;
  ov::util::secure_random_bytes(nonce.data(), nonce.size());
  std::string ct = chacha20poly1305_seal(key, nonce, {}, plaintext);
  std::string out;
  out.reserve(1 + nonce.size() + ct.size());
  out.push_back(static_cast<char>(kSealMarker));
  out.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  out.append(ct);
  return out;
}

Result<std::string> decrypt_at_rest_value(const AtRestKey& key, std::string_view stored) {
  if (stored.size() < 14 || static_cast<uint8_t>(stored[0]) != kSealMarker) return std::string(stored);
  if (stored.size() < kSealOverhead) return Error(std::string(kDecryptFailed));
  ensure_sodium();
  const auto* nonce = reinterpret_cast<const unsigned char*>(stored.data() + 1);
  const auto* ct = reinterpret_cast<const unsigned char*>(stored.data() + 13);
  size_t ct_len = stored.size() - 13;  // ciphertext followed by the tag
  std::string out(ct_len - crypto_aead_chacha20poly1305_ietf_ABYTES, '\0');
  unsigned long long mlen = 0;
  // The library verifies the tag in constant time before decrypting.
  if (crypto_aead_chacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(out.data()), &mlen, nullptr, ct,
                                                ct_len, nullptr, 0, nonce, key.bytes.data()) != 0)
    return Error(std::string(kDecryptFailed));
  out.resize(mlen);
  return out;
}

}  // namespace ov::persist
