// Kernels of the source-code parser: the per-file parse that never fails a
// batch, MinHash signatures of symbol nodes and near-duplicate scoring, and
// the evidence anchor of a code symbol.
//
// The parser's own records are not available here yet, so the least of
// them that these kernels read is declared below.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "ov/util/result.hpp"

namespace ov::compute {

struct CodeSymbol {
  std::string name;
  std::string file_path;
  std::uint32_t line_start = 0;
  std::uint32_t line_end = 0;
};

// An evidence anchor of the kind CodeSymbol.
struct CodeSymbolAnchor {
  std::string file_path;
  std::string symbol;
  std::uint32_t start_line = 0;
  std::uint32_t end_line = 0;
  bool operator==(const CodeSymbolAnchor&) const = default;
};
CodeSymbolAnchor code_symbol_anchor(const CodeSymbol& symbol);

struct SourceFile {
  std::string path;
  std::string content;
};

// Runs fn(i) for i in [0, n) on the data-parallel pool.
void parallel_items(std::size_t n, const std::function<void(std::size_t)>& fn);

// The parse of one file, or the empty result when the parser fails (the
// message is dropped).
template <class R, class Parser>
R parse_file_or_empty(const SourceFile& file, Parser&& parse) {
  ov::Result<R> r = parse(file.path, file.content);
  if (!r.ok()) return R{};
  return std::move(r).value();
}

// One result per file, in input order; one failed file never fails the batch.
template <class R, class Parser>
std::vector<R> parse_files(const std::vector<SourceFile>& files, Parser&& parse) {
  std::vector<R> out(files.size());
  parallel_items(files.size(), [&](std::size_t i) { out[i] = parse_file_or_empty<R>(files[i], parse); });
  return out;
}

struct CodeGraphNode {
  std::string id;
  std::string label;
  std::map<std::string, std::string> properties;
};

struct SymbolSignature {
  std::string id;
  std::array<std::uint32_t, 32> values{};
};

std::vector<SymbolSignature> symbol_signatures(const std::vector<CodeGraphNode>& nodes);

using SymbolPair = std::tuple<std::uint64_t, std::uint64_t, double>;
std::vector<SymbolPair> similar_symbol_pairs(const std::vector<SymbolSignature>& signatures,
                                             const std::set<std::pair<std::uint64_t, std::uint64_t>>& candidates);

}  // namespace ov::compute
