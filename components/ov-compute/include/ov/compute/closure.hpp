// Semi-naive closure of type and edge facts under subclass, subproperty,
// symmetric, transitive and inverse property rules.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ov::compute {

using IdPairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

class JoinBackend {
 public:
  virtual ~JoinBackend() = default;
  virtual std::string name() const = 0;
  // (a, c) for every left (a, b) and right (b, c): left order, then right order.
  virtual IdPairs join(const IdPairs& left, const IdPairs& right) const = 0;
};

class CpuJoinBackend final : public JoinBackend {
 public:
  std::string name() const override { return "cpu"; }
  IdPairs join(const IdPairs& left, const IdPairs& right) const override;
};

struct SymbolInterner {
  std::vector<std::string> texts;
  std::unordered_map<std::string, std::uint32_t> ids;
  std::uint32_t intern(std::string_view text);
};

using TypeFact = std::pair<std::string, std::string>;                 // (node, class)
using EdgeFact = std::tuple<std::string, std::string, std::string>;   // (subject, object, predicate)
using TextPairs = std::vector<std::pair<std::string, std::string>>;

struct ClosureResult {
  std::vector<TypeFact> derived_types;
  std::vector<EdgeFact> derived_triples;
};

inline constexpr int kClosureMaxIterations = 100;

ClosureResult reasoning_closure(const std::vector<TypeFact>& types, const std::vector<EdgeFact>& triples,
                                TextPairs subclass, TextPairs subproperty,
                                std::vector<std::string> symmetric, std::vector<std::string> transitive,
                                TextPairs inverse, const JoinBackend& backend);
// The same engine under the name the inference passes use.
inline ClosureResult rule_closure(const std::vector<TypeFact>& types, const std::vector<EdgeFact>& triples,
                                  TextPairs subclass, TextPairs subproperty,
                                  std::vector<std::string> symmetric, std::vector<std::string> transitive,
                                  TextPairs inverse, const JoinBackend& backend) {
  return reasoning_closure(types, triples, std::move(subclass), std::move(subproperty), std::move(symmetric),
                           std::move(transitive), std::move(inverse), backend);
}

}  // namespace ov::compute
