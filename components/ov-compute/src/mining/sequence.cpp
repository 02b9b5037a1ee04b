#include "ov/compute/mining/sequence.hpp"

#include <algorithm>
#include <unordered_map>

#include "ov/compute/interning.hpp"
#include "ov/compute/mining/association.hpp"
#include "ov/compute/ordering.hpp"

namespace ov::compute {
namespace {

using Sequences = std::vector<std::vector<std::uint32_t>>;

Error too_many_patterns() {
  return make_error("mining: sequential pattern mining found more than 1000000 patterns; raise min_support");
}

double share(std::uint64_t count, std::size_t n) { return static_cast<double>(count) / static_cast<double>(n); }

// A projected suffix: the part of sequence `seq` from `start` on.
struct Suffix {
  std::uint32_t seq;
  std::uint32_t start;
};

bool is_subsequence(const std::vector<std::uint32_t>& pattern, const std::vector<std::uint32_t>& seq) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < seq.size() && at < pattern.size(); ++i)
    if (seq[i] == pattern[at]) ++at;
  return at == pattern.size();
}

}  // namespace

Result<std::vector<IdPattern>> prefixspan_patterns(const Sequences& sequences, std::uint64_t min_count) {
  std::vector<IdPattern> out;
  const std::size_t n = sequences.size();
  // Depth-first with an explicit stack: a long frequent pattern (one item
  // repeated) must not exhaust the thread's stack.
  struct Frame {
    std::vector<std::uint32_t> prefix;
    std::vector<Suffix> projected;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> frequent;
    std::size_t next = 0;
  };
  // Counts by item id (ids are interned, so dense); `stamp` marks the last
  // suffix that counted an item, so each suffix counts an item once.
  std::uint32_t max_item = 0;
  for (const auto& seq : sequences)
    for (std::uint32_t item : seq) max_item = std::max(max_item, item);
  std::vector<std::uint64_t> counts(sequences.empty() ? 0 : std::size_t{max_item} + 1, 0);
  std::vector<std::uint64_t> stamp(counts.size(), 0);
  std::uint64_t serial = 0;
  std::vector<std::uint32_t> touched;
  const auto open = [&](std::vector<std::uint32_t> prefix, std::vector<Suffix> projected) {
    Frame f{std::move(prefix), std::move(projected), {}, 0};
    touched.clear();
    for (const auto& sfx : f.projected) {
      ++serial;
      const auto& seq = sequences[sfx.seq];
      for (std::size_t i = sfx.start; i < seq.size(); ++i) {
        const std::uint32_t item = seq[i];
        if (stamp[item] == serial) continue;
        stamp[item] = serial;
        if (counts[item]++ == 0) touched.push_back(item);
      }
    }
    for (std::uint32_t item : touched) {
      if (counts[item] >= min_count) f.frequent.emplace_back(item, counts[item]);
      counts[item] = 0;
    }
    sort_u32_u64_pairs(f.frequent);
    return f;
  };
  std::vector<Suffix> all;
  for (std::uint32_t s = 0; s < n; ++s) all.push_back({s, 0});
  std::vector<Frame> stack;
  stack.push_back(open({}, std::move(all)));
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.frequent.size()) {
      stack.pop_back();
      continue;
    }
    const auto [item, count] = top.frequent[top.next++];
    std::vector<std::uint32_t> prefix = top.prefix;
    prefix.push_back(item);
    out.push_back({prefix, count, share(count, n)});
    if (out.size() > kMaxSequencePatterns) return too_many_patterns();
    std::vector<Suffix> projected;
    for (const auto& sfx : top.projected) {
      const auto& seq = sequences[sfx.seq];
      for (std::size_t i = sfx.start; i < seq.size(); ++i)
        if (seq[i] == item) {
          projected.push_back({sfx.seq, static_cast<std::uint32_t>(i + 1)});
          break;
        }
    }
    if (!projected.empty()) stack.push_back(open(std::move(prefix), std::move(projected)));
  }
  sort_itemsets_by_items(out);
  return out;
}

Result<std::vector<IdPattern>> gsp_patterns(const Sequences& sequences, std::uint64_t min_count) {
  std::vector<IdPattern> out;
  const std::size_t n = sequences.size();
  std::unordered_map<std::uint32_t, std::uint64_t> counts;
  for (const auto& seq : sequences) {
    std::vector<std::uint32_t> distinct = sorted_distinct_items(seq);
    for (std::uint32_t item : distinct) ++counts[item];
  }
  std::vector<std::pair<std::uint32_t, std::uint64_t>> level1;
  for (const auto& [item, c] : counts)
    if (c >= min_count) level1.emplace_back(item, c);
  sort_u32_u64_pairs(level1);
  std::vector<std::vector<std::uint32_t>> level;
  for (const auto& [item, c] : level1) {
    out.push_back({{item}, c, share(c, n)});
    level.push_back({item});
  }
  if (out.size() > kMaxSequencePatterns) return too_many_patterns();
  while (!level.empty()) {
    // A candidate A + last(B) with A minus its first equal to B minus its
    // last comes from exactly one pair (A, B), so the joins give no repeats.
    // The level is sorted, so the B sharing a prefix form one run, found by
    // binary search instead of trying every pair.
    const auto prefix_less = [](const std::vector<std::uint32_t>& b, const std::vector<std::uint32_t>& key) {
      return std::lexicographical_compare(b.begin(), b.end() - 1, key.begin(), key.end());
    };
    const auto key_less = [](const std::vector<std::uint32_t>& key, const std::vector<std::uint32_t>& b) {
      return std::lexicographical_compare(key.begin(), key.end(), b.begin(), b.end() - 1);
    };
    std::vector<std::vector<std::uint32_t>> candidates;
    std::vector<std::uint32_t> key;
    for (const auto& a : level) {
      key.assign(a.begin() + 1, a.end());
      auto lo = std::lower_bound(level.begin(), level.end(), key, prefix_less);
      auto hi = std::upper_bound(lo, level.end(), key, key_less);
      for (auto b = lo; b != hi; ++b) {
        auto cand = a;
        cand.push_back(b->back());
        candidates.push_back(std::move(cand));
      }
    }
    std::sort(candidates.begin(), candidates.end());
    // Both lists are sorted, so membership of a deletion is a binary search.
    const auto known = [&](const std::vector<std::uint32_t>& v) { return std::binary_search(level.begin(), level.end(), v); };
    std::vector<std::vector<std::uint32_t>> next;
    std::vector<std::uint32_t> sub;
    for (auto& cand : candidates) {
      // Dropping the first item gives B and dropping the last gives A, both
      // known; the positions between need a look-up.
      bool keep = true;
      for (std::size_t drop = 1; drop + 1 < cand.size() && keep; ++drop) {
        sub.assign(cand.begin(), cand.end());
        sub.erase(sub.begin() + static_cast<std::ptrdiff_t>(drop));
        keep = known(sub);
      }
      if (!keep) continue;
      std::uint64_t c = 0;
      for (const auto& seq : sequences)
        if (is_subsequence(cand, seq)) ++c;
      if (c < min_count) continue;
      out.push_back({cand, c, share(c, n)});
      if (out.size() > kMaxSequencePatterns) return too_many_patterns();
      next.push_back(std::move(cand));
    }
    level = std::move(next);
  }
  sort_itemsets_by_items(out);
  return out;
}

Result<std::vector<SequentialPattern>> mine_sequential_patterns(const std::vector<std::vector<std::string>>& sequences,
                                                               double min_support, SequenceAlgorithm algorithm) {
  OV_ASSIGN_OR_RETURN(auto interned, intern_items(sequences));
  const std::uint64_t min_count = minimum_count(sequences.size(), min_support);
  Result<std::vector<IdPattern>> found = algorithm == SequenceAlgorithm::PrefixSpan
                                             ? prefixspan_patterns(interned.lists, min_count)
                                             : gsp_patterns(interned.lists, min_count);
  if (!found.ok()) return std::move(found).error();
  std::vector<SequentialPattern> out;
  for (const auto& p : *found) {
    SequentialPattern s{{}, p.count, p.support};
    for (std::uint32_t id : p.items) s.items.push_back(interned.vocabulary[id]);
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace ov::compute
