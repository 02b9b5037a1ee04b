// Items and results shared by the vector indexes.
#pragma once

#include <cstdint>
#include <vector>

namespace ov::ann {

struct AnnItem {
  std::uint64_t id = 0;
  std::vector<float> vector;
};

struct Neighbor {
  std::uint64_t id = 0;
  float distance = 0.0f;
  bool operator==(const Neighbor&) const = default;
};

}  // namespace ov::ann
