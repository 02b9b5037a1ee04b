#include "ov/compute/interning.hpp"

#include <string_view>
#include <unordered_map>

namespace ov::compute {

Result<InternedItems> intern_items(const std::vector<std::vector<std::string>>& lists) {
  InternedItems out;
  out.lists.reserve(lists.size());
  // The keys view the input's strings, which outlive the call; the
  // vocabulary's own copies may move as it grows.
  std::unordered_map<std::string_view, std::uint32_t> ids;
  for (const auto& list : lists) {
    std::vector<std::uint32_t> row(list.size());
    for (std::size_t p = 0; p < list.size(); ++p) {
      const std::string& s = list[p];
      auto it = ids.find(s);
      if (it == ids.end()) {
        if (out.vocabulary.size() > UINT32_MAX)
          return make_error("mining: more than 4294967296 distinct items");
        it = ids.emplace(s, static_cast<std::uint32_t>(out.vocabulary.size())).first;
        out.vocabulary.push_back(s);
      }
      row[p] = it->second;
    }
    out.lists.push_back(std::move(row));
  }
  return out;
}

}  // namespace ov::compute
