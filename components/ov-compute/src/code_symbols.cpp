#include "ov/compute/code_symbols.hpp"

#include <tbb/parallel_for.h>

namespace ov::compute {

CodeSymbolAnchor code_symbol_anchor(const CodeSymbol& symbol) {
  return CodeSymbolAnchor{symbol.file_path, symbol.name, symbol.line_start, symbol.line_end};
}

void parallel_items(std::size_t n, const std::function<void(std::size_t)>& fn) {
  tbb::parallel_for(std::size_t(0), n, [&](std::size_t i) { fn(i); });
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::vector<SymbolSignature> symbol_signatures(const std::vector<CodeGraphNode>& nodes) {
  std::vector<SymbolSignature> out;
  for (const auto& n : nodes) {
    if (n.label != "SYMBOL" || n.properties.empty()) continue;
    auto it = n.properties.find("minhash");
    if (it == n.properties.end() || it->second.size() != 256) continue;
    SymbolSignature sig;
    sig.id = n.id;
    bool ok = true, all_empty = true;
    for (std::size_t k = 0; k < 32 && ok; ++k) {
      std::uint32_t v = 0;
      for (std::size_t c = 0; c < 8; ++c) {
        const int d = hex_digit(it->second[k * 8 + c]);
        if (d < 0) {
          ok = false;
          break;
        }
        v = (v << 4) | static_cast<std::uint32_t>(d);
      }
      sig.values[k] = v;
      if (v != 0xFFFFFFFFu) all_empty = false;
    }
    if (!ok || all_empty) continue;
    out.push_back(std::move(sig));
  }
  return out;
}

std::vector<SymbolPair> similar_symbol_pairs(const std::vector<SymbolSignature>& signatures,
                                             const std::set<std::pair<std::uint64_t, std::uint64_t>>& candidates) {
  std::vector<SymbolPair> out;
  for (const auto& [i, j] : candidates) {
    if (i >= signatures.size() || j >= signatures.size()) continue;
    int same = 0;
    for (std::size_t k = 0; k < 32; ++k) same += signatures[i].values[k] == signatures[j].values[k];
    const double sim = same * 0.03125;
    if (sim >= 0.5) out.emplace_back(i, j, sim);
  }
  return out;
}

}  // namespace ov::compute
