// Seeded hashing for the graph's maps: each map draws its own random seed,
// so iteration orders differ between maps and between runs.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace ov::core {

std::uint64_t random_seed();

inline std::uint64_t hash_mix(std::uint64_t a, std::uint64_t b) {
  unsigned __int128 r = (unsigned __int128)a * b;
  return std::uint64_t(r) ^ std::uint64_t(r >> 64);
}

inline std::uint64_t seeded_hash(std::string_view s, std::uint64_t seed) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size();
  std::uint64_t h = seed ^ hash_mix(n + 0x9E3779B97F4A7C15ull, 0xa0761d6478bd642full);
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    h = hash_mix(h ^ w, 0xe7037ed1a0b428dbull);
    p += 8;
    n -= 8;
  }
  std::uint64_t t = 0;
  if (n) std::memcpy(&t, p, n);
  h = hash_mix(h ^ t ^ (std::uint64_t(n) << 56), 0x8ebc6af09c88c6e3ull);
  return hash_mix(h, 0x589965cc75374cc3ull) ^ h;
}

// Transparent hasher for text keys, with a per-instance seed.
struct SeededStringHash {
  using is_transparent = void;
  std::uint64_t seed = 0;
  SeededStringHash() : seed(random_seed()) {}
  explicit SeededStringHash(std::uint64_t s) : seed(s) {}
  std::size_t operator()(std::string_view s) const { return seeded_hash(s, seed); }
  std::size_t operator()(const std::string& s) const { return seeded_hash(s, seed); }
  std::size_t operator()(const char* s) const { return seeded_hash(s, seed); }
};

struct StringEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

// Ordered pair (source id, target id) keying the edge-property map.
struct EdgeKey {
  std::string source;
  std::string target;
  bool operator==(const EdgeKey&) const = default;
};
struct EdgeKeyView {
  std::string_view source;
  std::string_view target;
};

struct SeededEdgeHash {
  using is_transparent = void;
  std::uint64_t seed = 0;
  SeededEdgeHash() : seed(random_seed()) {}
  explicit SeededEdgeHash(std::uint64_t s) : seed(s) {}
  std::size_t operator()(EdgeKeyView k) const {
    return hash_mix(seeded_hash(k.source, seed) ^ 0x2d358dccaa6c78a5ull,
                    seeded_hash(k.target, seed ^ 0x8bb84b93962eacc9ull) | 1);
  }
  std::size_t operator()(const EdgeKey& k) const { return (*this)(EdgeKeyView{k.source, k.target}); }
};

struct EdgeKeyEq {
  using is_transparent = void;
  static EdgeKeyView v(const EdgeKey& k) { return {k.source, k.target}; }
  static EdgeKeyView v(EdgeKeyView k) { return k; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    auto x = v(a);
    auto y = v(b);
    return x.source == y.source && x.target == y.target;
  }
};

}  // namespace ov::core
