#include <gtest/gtest.h>

#include "ov/util/hex.hpp"
#include "persist/at_rest.hpp"

using namespace ov::persist;

TEST(AtRest, Rfc8439AeadVector) {
  // RFC 8439 section 2.8.2.
  AtRestKey key;
  for (int i = 0; i < 32; ++i) key.bytes[i] = static_cast<uint8_t>(0x80 + i);
  std::array<uint8_t, 12> nonce = {0x07, 0x00, 0x00, 0x00, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47};
  std::string aad = *ov::util::from_hex("50515253c0c1c2c3c4c5c6c7");
  std::string pt =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
      "would be it.";
  std::string out = chacha20poly1305_seal(key, nonce, aad, pt);
  std::string hex = ov::util::to_hex(out);
  EXPECT_EQ(hex.substr(0, 32), "d31a8d34648e60db7b86afbc53ef7ec2");
  EXPECT_EQ(hex.substr(hex.size() - 32), "1ae10b594f09e26a7e902ecbd0600691");  // the tag
}

TEST(AtRest, SealOpenAndRefusals) {
  AtRestKey key = derive_at_rest_key("passphrase");
  std::string a = seal_at_rest_value(key, "hello");
  std::string b = seal_at_rest_value(key, "hello");
  EXPECT_NE(a, b);  // fresh nonce each time
  EXPECT_EQ(a.size(), 5 + kSealOverhead);
  EXPECT_EQ(static_cast<uint8_t>(a[0]), kSealMarker);
  EXPECT_EQ(*decrypt_at_rest_value(key, a), "hello");
  EXPECT_EQ(*decrypt_at_rest_value(key, b), "hello");

  std::string empty = seal_at_rest_value(key, "");
  EXPECT_EQ(empty.size(), 29u);
  EXPECT_EQ(*decrypt_at_rest_value(key, empty), "");

  // Values that are not sealed pass through.
  std::string short_marked("\xe6" "123456789", 10);
  EXPECT_EQ(*decrypt_at_rest_value(key, short_marked), short_marked);
  EXPECT_EQ(*decrypt_at_rest_value(key, "\x81\xa1k\xa1v"), "\x81\xa1k\xa1v");
  EXPECT_EQ(*decrypt_at_rest_value(key, ""), "");
  std::string mid("\xe6" "1234567890123456789", 20);
  EXPECT_EQ(decrypt_at_rest_value(key, mid).message(), kDecryptFailed);

  // Any flipped bit, or another key (a trailing blank counts), fails.
  for (size_t i = 1; i < a.size(); ++i) {
    std::string t = a;
    t[i] = static_cast<char>(t[i] ^ 0x01);
    EXPECT_EQ(decrypt_at_rest_value(key, t).message(), kDecryptFailed) << i;
  }
  EXPECT_EQ(decrypt_at_rest_value(derive_at_rest_key("passphrase "), a).message(), kDecryptFailed);
}
