#include <gtest/gtest.h>

#include "ov/compute/code_symbols.hpp"

namespace ov::compute {
namespace {

std::string sig_text(const std::array<std::uint32_t, 32>& v) {
  std::string s;
  char buf[9];
  for (auto x : v) {
    std::snprintf(buf, sizeof buf, "%08x", x);
    s += buf;
  }
  return s;
}

TEST(ComputeCodeSymbols, Anchor) {
  auto a = code_symbol_anchor(CodeSymbol{"", "", 3, 9});
  EXPECT_EQ(a, (CodeSymbolAnchor{"", "", 3, 9}));
  EXPECT_EQ(code_symbol_anchor(CodeSymbol{"run", "src/a.rs", 0, 1}), (CodeSymbolAnchor{"src/a.rs", "run", 0, 1}));
}

TEST(ComputeCodeSymbols, ParseFilesNeverFailsTheBatch) {
  struct Parsed {
    std::vector<std::string> symbols;
  };
  auto parser = [](const std::string& path, const std::string& content) -> ov::Result<Parsed> {
    if (path.ends_with(".xyz")) return ov::Error("Unsupported file extension");
    return Parsed{{content}};
  };
  std::vector<SourceFile> files{{"a.rs", "fn a"}, {"b.xyz", "?"}, {"c.py", "def c"}};
  auto out = parse_files<Parsed>(files, parser);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].symbols, (std::vector<std::string>{"fn a"}));
  EXPECT_TRUE(out[1].symbols.empty());
  EXPECT_EQ(out[2].symbols, (std::vector<std::string>{"def c"}));
}

TEST(ComputeCodeSymbols, Signatures) {
  std::array<std::uint32_t, 32> v{};
  for (std::uint32_t k = 0; k < 32; ++k) v[k] = k * 0x01010101u;
  const std::string good = sig_text(v);
  auto node = [](std::string id, std::string label, std::string mh) {
    return CodeGraphNode{std::move(id), std::move(label), {{"minhash", std::move(mh)}}};
  };
  std::string upper = good;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  std::string bad_char = good;
  bad_char[10] = 'g';
  std::string non_ascii = good.substr(0, 254) + "\xc3\xa9";
  std::vector<CodeGraphNode> nodes{node("ok", "SYMBOL", good),
                                   node("upper", "SYMBOL", upper),
                                   node("short", "SYMBOL", good.substr(1)),
                                   node("long", "SYMBOL", good + "0"),
                                   node("g", "SYMBOL", bad_char),
                                   node("utf8", "SYMBOL", non_ascii),
                                   node("ffff", "SYMBOL", std::string(256, 'f')),
                                   node("FFFF", "SYMBOL", std::string(256, 'F')),
                                   node("label", "Symbol", good),
                                   CodeGraphNode{"noprops", "SYMBOL", {}}};
  auto sigs = symbol_signatures(nodes);
  ASSERT_EQ(sigs.size(), 2u);
  EXPECT_EQ(sigs[0].id, "ok");
  EXPECT_EQ(sigs[0].values, v);
  EXPECT_EQ(sigs[1].id, "upper");
}

TEST(ComputeCodeSymbols, SimilarPairs) {
  std::array<std::uint32_t, 32> base{};
  for (std::uint32_t k = 0; k < 32; ++k) base[k] = k;
  auto with_diff = [&](int diff) {
    auto v = base;
    for (int k = 0; k < diff; ++k) v[k] += 1000;
    return v;
  };
  std::vector<SymbolSignature> sigs{{"a", base}, {"b", with_diff(16)}, {"c", with_diff(17)}, {"d", base}};
  auto pairs = similar_symbol_pairs(sigs, {{0, 1}, {0, 2}, {0, 3}});
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0], std::make_tuple(0ull, 1ull, 0.5));
  EXPECT_EQ(pairs[1], std::make_tuple(0ull, 3ull, 1.0));
}

}  // namespace
}  // namespace ov::compute
