#include "ov/compute/mining/association.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "ov/compute/interning.hpp"
#include "ov/compute/ordering.hpp"
#include "ov/util/text.hpp"

namespace ov::compute {
namespace {

constexpr std::size_t kCandidateBatch = std::size_t{1} << 20;
constexpr std::uint64_t kUnranked = std::numeric_limits<std::uint64_t>::max();

Error too_many_itemsets() {
  return make_error("mining: association mining found more than 1000000 frequent itemsets; raise min_support");
}

std::uint64_t saturate_u64(double x) {
  if (!(x > 0.0)) return 0;  // negatives and NaN
  if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

Transactions reduce_all(const Transactions& transactions) {
  Transactions out;
  out.reserve(transactions.size());
  for (const auto& t : transactions) out.push_back(sorted_distinct_items(t));
  return out;
}

// (item, count) of the items in at least `min_count` reduced transactions,
// in no particular order (callers sort).
std::vector<std::pair<std::uint32_t, std::uint64_t>> frequent_items(const Transactions& reduced,
                                                                    std::uint64_t min_count) {
  std::unordered_map<std::uint32_t, std::uint64_t> counts;
  for (const auto& t : reduced)
    for (std::uint32_t item : t) ++counts[item];
  std::vector<std::pair<std::uint32_t, std::uint64_t>> frequent;
  for (const auto& [item, c] : counts)
    if (c >= min_count) frequent.emplace_back(item, c);
  return frequent;
}

double fraction(std::uint64_t count, std::uint64_t n) {
  return static_cast<double>(count) / static_cast<double>(n);
}

// ---- Apriori ----------------------------------------------------------------

// Candidates of one level in a prefix trie, counted by walking each
// transaction down it: every transaction is scanned once per level.
class CandidateTrie {
 public:
  explicit CandidateTrie(const std::vector<std::vector<std::uint32_t>>& candidates) {
    nodes_.emplace_back();
    for (std::size_t c = 0; c < candidates.size(); ++c) {
      std::uint32_t at = 0;
      for (std::uint32_t item : candidates[c]) {
        auto& kids = nodes_[at].children;
        // Candidates arrive in ascending order, so a child is new exactly
        // when it differs from the last one.
        if (kids.empty() || kids.back().first != item) {
          const auto idx = static_cast<std::uint32_t>(nodes_.size());
          nodes_[at].children.emplace_back(item, idx);
          nodes_.emplace_back();
        }
        at = nodes_[at].children.back().second;
      }
      nodes_[at].candidate = static_cast<std::int64_t>(c);
    }
    counts_.assign(candidates.size(), 0);
    depth_ = candidates.empty() ? 0 : candidates.front().size();
  }

  void count(const std::vector<std::uint32_t>& t) {
    if (t.size() >= depth_) walk(0, t, 0, 0);
  }
  const std::vector<std::uint64_t>& counts() const { return counts_; }

 private:
  struct Node {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> children;  // (item, node), ascending
    std::int64_t candidate = -1;
  };

  void walk(std::uint32_t node, const std::vector<std::uint32_t>& t, std::size_t from, std::size_t depth) {
    const Node& nd = nodes_[node];
    if (depth == depth_) {
      if (nd.candidate >= 0) ++counts_[static_cast<std::size_t>(nd.candidate)];
      return;
    }
    const std::size_t need = depth_ - depth;  // items still to match, this one included
    std::size_t c = 0;
    for (std::size_t p = from; p + need <= t.size() && c < nd.children.size();) {
      if (nd.children[c].first < t[p]) ++c;
      else if (t[p] < nd.children[c].first) ++p;
      else {
        walk(nd.children[c].second, t, p + 1, depth + 1);
        ++c, ++p;
      }
    }
  }

  std::vector<Node> nodes_;
  std::vector<std::uint64_t> counts_;
  std::size_t depth_ = 0;
};

// ---- FP-growth --------------------------------------------------------------

struct WeightedPath {
  std::vector<std::uint32_t> items;
  std::uint64_t weight;
};

class FpMiner {
 public:
  FpMiner(std::uint64_t n, std::uint64_t m, std::vector<FrequentItemset>& out) : n_(n), m_(m), out_(out) {}

  // Paths stand for `weight` copies each; a tree built from the copies and
  // one built by adding the weight are the same tree, node for node.
  bool mine(const std::vector<WeightedPath>& paths, std::vector<std::uint32_t>& prefix) {
    struct Node {
      std::uint32_t parent;
      std::uint32_t item;
      std::uint64_t count;
    };
    std::vector<Node> nodes{{0, 0, 0}};  // the root
    std::unordered_map<std::uint64_t, std::uint32_t> child;  // (parent << 32 | item) -> node
    std::unordered_map<std::uint32_t, std::uint32_t> slot_of;
    std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> header;  // item, nodes in creation order
    for (const auto& path : paths) {
      std::uint32_t at = 0;
      for (std::uint32_t item : path.items) {
        const std::uint64_t key = (static_cast<std::uint64_t>(at) << 32) | item;
        auto it = child.find(key);
        if (it != child.end()) {
          at = it->second;
          nodes[at].count += path.weight;
          continue;
        }
        const auto idx = static_cast<std::uint32_t>(nodes.size());
        nodes.push_back({at, item, path.weight});
        child.emplace(key, idx);
        auto [s, fresh] = slot_of.emplace(item, static_cast<std::uint32_t>(header.size()));
        if (fresh) header.emplace_back(item, std::vector<std::uint32_t>{});
        header[s->second].second.push_back(idx);
        at = idx;
      }
    }
    std::sort(header.begin(), header.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [item, list] : header) {
      std::uint64_t support = 0;
      for (std::uint32_t node : list) support += nodes[node].count;
      if (support < m_) continue;
      FrequentItemset set;
      set.items = prefix;
      set.items.push_back(item);
      std::sort(set.items.begin(), set.items.end());
      set.count = support;
      set.support = fraction(support, n_);
      out_.push_back(std::move(set));
      if (out_.size() > kMaxFrequentItemsets) return false;
      std::vector<WeightedPath> conditional;
      conditional.reserve(list.size());
      for (std::uint32_t node : list) {
        WeightedPath p{{}, nodes[node].count};
        for (std::uint32_t up = nodes[node].parent; up != 0; up = nodes[up].parent) p.items.push_back(nodes[up].item);
        std::reverse(p.items.begin(), p.items.end());
        conditional.push_back(std::move(p));
      }
      if (conditional.empty()) continue;
      prefix.push_back(item);
      const bool ok = mine(conditional, prefix);
      prefix.pop_back();
      if (!ok) return false;
    }
    return true;
  }

 private:
  std::uint64_t n_, m_;
  std::vector<FrequentItemset>& out_;
};

// ---- Eclat ------------------------------------------------------------------

struct VerticalItem {
  std::uint32_t item;
  std::vector<std::uint64_t> positions;
};

bool eclat_extend(std::vector<std::uint32_t>& prefix, const std::vector<VerticalItem>& cls, std::uint64_t n,
                  std::uint64_t m, std::vector<FrequentItemset>& out) {
  std::vector<std::uint64_t> both;
  for (std::size_t i = 0; i < cls.size(); ++i) {
    prefix.push_back(cls[i].item);
    const auto count = static_cast<std::uint64_t>(cls[i].positions.size());
    out.push_back({prefix, count, fraction(count, n)});
    if (out.size() > kMaxFrequentItemsets) return false;
    std::vector<VerticalItem> next;
    for (std::size_t j = i + 1; j < cls.size(); ++j) {
      both.clear();
      std::set_intersection(cls[i].positions.begin(), cls[i].positions.end(), cls[j].positions.begin(),
                            cls[j].positions.end(), std::back_inserter(both));
      if (both.size() >= m) next.push_back({cls[j].item, both});
    }
    const bool ok = next.empty() || eclat_extend(prefix, next, n, m, out);
    prefix.pop_back();
    if (!ok) return false;
  }
  return true;
}

struct ItemsHash {
  std::size_t operator()(const std::vector<std::uint32_t>& v) const {
    std::uint64_t h = v.size();
    for (std::uint32_t x : v) {
      h ^= x + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
      h = (h ^ (h >> 31)) * 0xBF58476D1CE4E5B9ULL;
    }
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
};

}  // namespace

std::vector<std::uint32_t> sorted_distinct_items(const std::vector<std::uint32_t>& items) {
  std::vector<std::uint32_t> out = items;
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::uint64_t minimum_count(std::uint64_t n, double min_support) {
  const double product = static_cast<double>(std::max<std::uint64_t>(n, 1)) * min_support;
  return std::max<std::uint64_t>(saturate_u64(std::ceil(product)), 1);
}

Result<AssociationAlgorithm> association_algorithm_from_job_text(std::string_view text) {
  const std::string lower = ov::util::ascii_lower(text);
  if (lower == "apriori") return AssociationAlgorithm::Apriori;
  if (lower == "fpgrowth" || lower == "fp-growth" || lower == "fp_growth") return AssociationAlgorithm::FpGrowth;
  if (lower == "eclat") return AssociationAlgorithm::Eclat;
  return make_error("unknown MineAssociate job algorithm '" + lower + "' (expected apriori|fpgrowth|eclat)");
}

Result<std::vector<FrequentItemset>> apriori_itemsets(const Transactions& transactions, std::uint64_t n,
                                                      std::uint64_t min_count) {
  const Transactions reduced = reduce_all(transactions);
  auto frequent = frequent_items(reduced, min_count);
  sort_u32_u64_pairs(frequent);
  std::vector<FrequentItemset> out;
  std::vector<std::vector<std::uint32_t>> level;
  for (const auto& [item, c] : frequent) {
    out.push_back({{item}, c, fraction(c, n)});
    level.push_back({item});
  }
  if (out.size() > kMaxFrequentItemsets) return too_many_itemsets();
  while (!level.empty()) {
    const std::size_t k = level.front().size();
    const std::unordered_set<std::vector<std::uint32_t>, ItemsHash> known(level.begin(), level.end());
    std::vector<std::vector<std::uint32_t>> next, batch;
    // Candidates are counted in batches, so a level whose joins explode
    // holds one batch at a time and stops at the itemset cap.
    const auto count_batch = [&]() -> bool {
      if (batch.empty()) return true;
      CandidateTrie trie(batch);
      for (const auto& t : reduced) trie.count(t);
      for (std::size_t c = 0; c < batch.size(); ++c) {
        const std::uint64_t cnt = trie.counts()[c];
        if (cnt < min_count) continue;
        out.push_back({batch[c], cnt, fraction(cnt, n)});
        next.push_back(std::move(batch[c]));
      }
      batch.clear();
      return out.size() <= kMaxFrequentItemsets;
    };
    // The level is sorted, so itemsets sharing their first k - 1 items sit
    // together; only such pairs join, in the order i < j.
    std::vector<std::uint32_t> sub(k);
    for (std::size_t i = 0; i < level.size(); ++i) {
      for (std::size_t j = i + 1; j < level.size(); ++j) {
        if (!std::equal(level[i].begin(), level[i].end() - 1, level[j].begin())) break;
        if (!(level[i].back() < level[j].back())) continue;
        std::vector<std::uint32_t> cand = level[i];
        cand.push_back(level[j].back());
        // Prune: every k-subset must be frequent at this level. Dropping
        // either of the last two items gives back i or j, known frequent.
        bool keep = true;
        for (std::size_t drop = 0; drop + 1 < k && keep; ++drop) {
          for (std::size_t p = 0, q = 0; p <= k; ++p)
            if (p != drop) sub[q++] = cand[p];
          keep = known.count(sub) != 0;
        }
        if (!keep) continue;
        batch.push_back(std::move(cand));
        if (batch.size() >= kCandidateBatch && !count_batch()) return too_many_itemsets();
      }
    }
    if (!count_batch()) return too_many_itemsets();
    std::sort(next.begin(), next.end());
    level = std::move(next);
  }
  return out;
}

Result<std::vector<FrequentItemset>> fpgrowth_itemsets(const Transactions& transactions, std::uint64_t n,
                                                       std::uint64_t min_count) {
  const Transactions reduced = reduce_all(transactions);
  auto frequent = frequent_items(reduced, min_count);
  sort_item_counts_desc(frequent);
  // Ranks by item id; the ids are interned, so the table is as long as the
  // vocabulary at most.
  std::uint32_t max_item = 0;
  for (const auto& f : frequent) max_item = std::max(max_item, f.first);
  std::vector<std::uint64_t> rank_by_item(frequent.empty() ? 0 : std::size_t{max_item} + 1, kUnranked);
  for (std::size_t r = 0; r < frequent.size(); ++r) rank_by_item[frequent[r].first] = r;
  std::vector<WeightedPath> paths;
  for (const auto& t : reduced) {
    std::vector<std::uint32_t> ranked;
    for (std::uint32_t item : t)
      if (item < rank_by_item.size() && rank_by_item[item] != kUnranked) ranked.push_back(item);
    if (ranked.empty()) continue;
    sort_items_by_rank(ranked, rank_by_item);
    paths.push_back({std::move(ranked), 1});
  }
  std::vector<FrequentItemset> out;
  std::vector<std::uint32_t> prefix;
  FpMiner miner(n, min_count, out);
  if (!miner.mine(paths, prefix)) return too_many_itemsets();
  sort_itemsets_by_items(out);
  return out;
}

Result<std::vector<FrequentItemset>> eclat_itemsets(const Transactions& transactions, std::uint64_t n,
                                                    std::uint64_t min_count) {
  const Transactions reduced = reduce_all(transactions);
  std::unordered_map<std::uint32_t, std::vector<std::uint64_t>> vertical;
  for (std::uint64_t pos = 0; pos < reduced.size(); ++pos)
    for (std::uint32_t item : reduced[pos]) vertical[item].push_back(pos);
  std::vector<VerticalItem> cls;
  for (auto& [item, positions] : vertical)
    if (positions.size() >= min_count) cls.push_back({item, std::move(positions)});
  sort_by_item_id(cls);
  std::vector<FrequentItemset> out;
  std::vector<std::uint32_t> prefix;
  if (!eclat_extend(prefix, cls, n, min_count, out)) return too_many_itemsets();
  return out;
}

Result<std::vector<ItemIdRule>> generate_rules(const std::vector<FrequentItemset>& itemsets, double min_confidence) {
  std::unordered_map<std::vector<std::uint32_t>, std::uint64_t, ItemsHash> count_of;
  count_of.reserve(itemsets.size());
  std::uint64_t total = 0;
  for (const auto& s : itemsets) {
    count_of.emplace(s.items, s.count);
    if (s.items.size() == 1 && s.support > 0.0)
      total = saturate_u64(std::round(static_cast<double>(s.count) / s.support));
  }
  total = std::max<std::uint64_t>(total, 1);
  const double N = static_cast<double>(total);
  std::vector<ItemIdRule> rules;
  std::vector<std::uint32_t> ante, cons;
  for (const auto& s : itemsets) {
    const std::size_t k = s.items.size();
    if (k < 2) continue;
    // k stays below 64: 2^k - 1 frequent subsets fit under the itemset cap.
    const std::uint64_t full = (std::uint64_t{1} << k) - 1;
    for (std::uint64_t mask = 1; mask < full; ++mask) {
      ante.clear();
      cons.clear();
      for (std::size_t p = 0; p < k; ++p) ((mask >> p) & 1 ? ante : cons).push_back(s.items[p]);
      const auto a = count_of.find(ante), c = count_of.find(cons);
      if (a == count_of.end() || c == count_of.end()) continue;  // not from a complete itemset list
      const double confidence = static_cast<double>(s.count) / static_cast<double>(a->second);
      if (min_confidence > confidence + 1e-12) continue;
      const double cons_support = static_cast<double>(c->second) / N;
      ItemIdRule r{ante, cons, static_cast<double>(s.count) / N, confidence,
                   cons_support > 0.0 ? confidence / cons_support : 0.0};
      rules.push_back(std::move(r));
      if (rules.size() > kMaxAssociationRules)
        return make_error("mining: association mining found more than 1000000 rules; raise min_confidence or min_support");
    }
  }
  sort_rules_by_confidence(rules);
  return rules;
}

Result<ItemsetsAndRules> mine_itemsets_and_rules(const Transactions& transactions, std::uint64_t n,
                                                 double min_support, double min_confidence,
                                                 AssociationAlgorithm algorithm) {
  const std::uint64_t m = minimum_count(n, min_support);
  Result<std::vector<FrequentItemset>> found = std::vector<FrequentItemset>{};
  switch (algorithm) {
    case AssociationAlgorithm::Apriori: found = apriori_itemsets(transactions, n, m); break;
    case AssociationAlgorithm::FpGrowth: found = fpgrowth_itemsets(transactions, n, m); break;
    case AssociationAlgorithm::Eclat: found = eclat_itemsets(transactions, n, m); break;
  }
  if (!found.ok()) return std::move(found).error();
  ItemsetsAndRules out;
  out.itemsets = std::move(found).value();
  sort_itemsets_by_items(out.itemsets);
  OV_ASSIGN_OR_RETURN(out.rules, generate_rules(out.itemsets, min_confidence));
  return out;
}

Result<std::vector<AssociationRule>> mine_association_rules(const std::vector<std::vector<std::string>>& transactions,
                                                            double min_support, double min_confidence,
                                                            AssociationAlgorithm algorithm) {
  OV_ASSIGN_OR_RETURN(auto interned, intern_items(transactions));
  OV_ASSIGN_OR_RETURN(auto mined, mine_itemsets_and_rules(interned.lists, transactions.size(), min_support,
                                                          min_confidence, algorithm));
  std::vector<AssociationRule> out;
  out.reserve(mined.rules.size());
  const auto names = [&](const std::vector<std::uint32_t>& ids) {
    std::vector<std::string> v;
    v.reserve(ids.size());
    for (std::uint32_t id : ids) v.push_back(interned.vocabulary[id]);
    return v;
  };
  for (const auto& r : mined.rules) out.push_back({names(r.antecedent), names(r.consequent), r.support, r.confidence, r.lift});
  return out;
}

}  // namespace ov::compute
