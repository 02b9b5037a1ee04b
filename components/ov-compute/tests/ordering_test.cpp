#include "ov/compute/ordering.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <random>

namespace ov::compute {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Rule {
  std::vector<std::uint32_t> antecedent, consequent;
  double support = 0, confidence = 0, lift = 0;
};
struct Itemset {
  std::vector<std::uint32_t> items;
  std::uint64_t count = 0;
};
struct Cause {
  std::uint64_t node = 0;
  double score = 0;
  std::uint64_t hops = 0;
};
struct Match {
  std::string block_key;
  std::uint64_t left = 0, right = 0;
  double similarity = 0;
};
struct Edge {
  std::uint64_t from = 0, to = 0;
  std::string label;
};
struct Order {
  double price = 0;
  int arrival = 0;
};

TEST(SafeStableSort, MatchesLibraryStableSortOnConsistentComparisons) {
  std::mt19937_64 rng(7);
  for (std::size_t n : {0u, 1u, 2u, 23u, 24u, 25u, 100u, 1000u, 4097u}) {
    std::vector<std::pair<int, int>> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = {static_cast<int>(rng() % 17), static_cast<int>(i)};
    auto expected = v;
    const auto by_first = [](const auto& a, const auto& b) { return a.first < b.first; };
    std::stable_sort(expected.begin(), expected.end(), by_first);
    safe_stable_sort(v, by_first);
    EXPECT_EQ(v, expected) << n;
  }
}

// Every helper that compares floats permutes a NaN-laden list without reading
// outside it (the sanitizer build checks the reads) and keeps its elements.
TEST(SafeStableSort, NaNLadenListsStayPermutations) {
  std::mt19937_64 rng(11);
  std::vector<double> pool = {kNaN, 0.0, -0.0, 1.0, -1.0, 2.5, kNaN, std::numeric_limits<double>::infinity()};
  for (std::size_t n : {3u, 30u, 300u, 3000u}) {
    std::vector<double> vals(n);
    for (auto& x : vals) x = pool[rng() % pool.size()];
    std::vector<std::uint64_t> idx(n);
    for (std::size_t i = 0; i < n; ++i) idx[i] = i;
    auto sorted_idx = [&](std::vector<std::uint64_t> v) {
      std::sort(v.begin(), v.end());
      return v;
    };
    const auto base_idx = idx;

    auto a = vals;
    sort_f64_ascending(a);
    auto b = vals;
    sort_f64_descending(b);
    EXPECT_EQ(a.size(), n);
    EXPECT_EQ(b.size(), n);
    EXPECT_EQ(std::count_if(a.begin(), a.end(), [](double x) { return std::isnan(x); }),
              std::count_if(vals.begin(), vals.end(), [](double x) { return std::isnan(x); }));

    std::vector<std::vector<double>> rows;
    for (double x : vals) rows.push_back({x, x});
    auto i1 = idx;
    sort_neighbours_by_distance(i1, std::vector<double>{0.0, 1.0}, rows);
    auto i2 = idx;
    sort_indices_by_value_desc(i2, vals);
    auto i3 = idx;
    sort_indices_by_row_value(i3, vals);
    auto i4 = idx;
    sort_rows_by_feature(i4, rows, 1);
    auto i5 = idx;
    sort_simplex_by_objective(i5, vals);
    for (const auto* v : {&i1, &i2, &i3, &i4, &i5}) EXPECT_EQ(sorted_idx(*v), base_idx);

    std::vector<Rule> rules;
    std::vector<Cause> causes;
    std::vector<Match> matches;
    std::vector<ScoredIds> scored;
    std::vector<std::pair<std::uint32_t, double>> terms;
    std::vector<std::pair<double, std::uint64_t>> pairs;
    std::vector<std::pair<std::uint64_t, double>> id_values;
    std::vector<Order> orders;
    for (std::size_t i = 0; i < n; ++i) {
      const double x = vals[i], y = vals[(i * 7) % n];
      rules.push_back({{static_cast<std::uint32_t>(i)}, {}, y, x, y});
      causes.push_back({i, x, 0});
      matches.push_back({"", i, i + 1, x});
      scored.push_back({i, i, x});
      terms.emplace_back(static_cast<std::uint32_t>(i), x);
      pairs.emplace_back(x, i);
      id_values.emplace_back(i, x);
      orders.push_back({x, static_cast<int>(i)});
    }
    sort_rules_by_confidence(rules);
    sort_causes_by_score(causes);
    sort_matches_by_similarity(matches);
    sort_scored_ids_desc(scored);
    sort_term_weights_desc(terms);
    sort_pairs_by_value(pairs);
    sort_id_value_pairs(id_values);
    sort_orders_by_price(orders, OrderSide::Buy);
    sort_orders_by_price(orders, OrderSide::Sell);
    std::vector<std::uint64_t> seen;
    for (const auto& c : causes) seen.push_back(c.node);
    EXPECT_EQ(sorted_idx(seen), base_idx);
    seen.clear();
    for (const auto& p : pairs) seen.push_back(p.second);
    EXPECT_EQ(sorted_idx(seen), base_idx);
  }
}

TEST(Ordering, EmptyAndSingleListsComeBackUnchanged) {
  std::vector<double> empty;
  sort_f64_ascending(empty);
  EXPECT_TRUE(empty.empty());
  std::vector<double> one = {kNaN};
  sort_f64_descending(one);
  EXPECT_TRUE(std::isnan(one[0]));
  std::vector<ScoredIds> s = {{4, 2, 0.5}};
  sort_scored_ids_desc(s);
  EXPECT_EQ(s, (std::vector<ScoredIds>{{4, 2, 0.5}}));
}

TEST(Ordering, ItemsetsBySizeThenIds) {
  std::vector<Itemset> v = {{{1, 3}}, {{5}}, {{1, 2}}, {{2}}};
  sort_itemsets_by_items(v);
  std::vector<std::vector<std::uint32_t>> got;
  for (const auto& s : v) got.push_back(s.items);
  EXPECT_EQ(got, (std::vector<std::vector<std::uint32_t>>{{2}, {5}, {1, 2}, {1, 3}}));
}

TEST(Ordering, RulesByMeasuresThenItems) {
  struct Case {
    const char* name;
    std::vector<Rule> in;
    std::vector<std::vector<std::uint32_t>> antecedents;  // expected order
  };
  const std::vector<Case> cases = {
      {"higher lift first at equal confidence",
       {{{1}, {2}, 0.1, 0.8, 1.5}, {{2}, {1}, 0.1, 0.8, 2.0}},
       {{2}, {1}}},
      {"NaN confidence falls through to lift",
       {{{1}, {9}, 0.1, 0.9, 1.0}, {{2}, {9}, 0.1, kNaN, 3.0}},
       {{2}, {1}}},
      {"equal measures by antecedent list order",
       {{{2}, {9}, 0.5, 0.5, 1.0}, {{1, 2}, {9}, 0.5, 0.5, 1.0}, {{1}, {9}, 0.5, 0.5, 1.0}},
       {{1}, {1, 2}, {2}}},
      {"support breaks a confidence and lift tie",
       {{{1}, {2}, 0.2, 0.5, 1.0}, {{2}, {1}, 0.3, 0.5, 1.0}},
       {{2}, {1}}},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    sort_rules_by_confidence(c.in);
    std::vector<std::vector<std::uint32_t>> got;
    for (const auto& r : c.in) got.push_back(r.antecedent);
    EXPECT_EQ(got, c.antecedents);
  }
}

TEST(Ordering, NeighboursByDistanceOverCommonPrefix) {
  const std::vector<std::vector<double>> rows = {{3, 4}, {0, 5}, {1}};
  std::vector<std::uint64_t> idx = {0, 1, 2};
  sort_neighbours_by_distance(idx, std::vector<double>{0, 0}, rows);
  EXPECT_EQ(idx, (std::vector<std::uint64_t>{2, 0, 1}));
  // A NaN distance ties, and the index decides.
  const std::vector<std::vector<double>> with_nan = {{kNaN}, {1}, {0}};
  idx = {1, 0, 2};
  sort_neighbours_by_distance(idx, std::vector<double>{0}, with_nan);
  EXPECT_EQ(idx, (std::vector<std::uint64_t>{0, 2, 1}));
}

TEST(Ordering, ScoredTables) {
  std::vector<std::pair<std::uint32_t, double>> terms = {{3, 0.5}, {1, 0.5}, {2, 0.9}};
  sort_term_weights_desc(terms);
  EXPECT_EQ(terms, (std::vector<std::pair<std::uint32_t, double>>{{2, 0.9}, {1, 0.5}, {3, 0.5}}));

  std::vector<ScoredIds> s = {{2, 1, 0.7}, {1, 5, 0.7}, {1, 3, 0.7}, {0, 9, 0.2}};
  sort_scored_ids_desc(s);
  EXPECT_EQ(s, (std::vector<ScoredIds>{{1, 3, 0.7}, {1, 5, 0.7}, {2, 1, 0.7}, {0, 9, 0.2}}));

  std::vector<Match> m = {{"k", 3, 4, 0.9}, {"k", 1, 7, 0.9}, {"k", 0, 2, 0.95}};
  sort_matches_by_similarity(m);
  EXPECT_EQ(m[0].left, 0u);
  EXPECT_EQ(m[1].left, 1u);
  EXPECT_EQ(m[2].left, 3u);

  std::vector<Cause> c = {{5, 0.1, 2}, {2, 0.8, 1}, {1, 0.1, 9}};
  sort_causes_by_score(c);
  EXPECT_EQ(c[0].node, 2u);
  EXPECT_EQ(c[1].node, 1u);
  EXPECT_EQ(c[2].node, 5u);
}

TEST(Ordering, IndexOrderings) {
  std::vector<std::uint64_t> idx = {0, 1, 2, 3};
  sort_indices_by_value_desc(idx, std::vector<double>{0.5, 2.0, 2.0, 1.0});
  EXPECT_EQ(idx, (std::vector<std::uint64_t>{1, 2, 3, 0}));

  idx = {3, 2, 1, 0};
  const std::vector<std::vector<double>> m = {{0, 1, 1, 0.5}, {9, 9, 9, 9}};
  sort_indices_by_row_value(idx, m, 0);
  EXPECT_EQ(idx, (std::vector<std::uint64_t>{0, 3, 1, 2}));

  idx = {0, 1, 2};
  sort_rows_by_feature(idx, {{1, 3}, {0, 2}, {5, 2}}, 1);
  EXPECT_EQ(idx, (std::vector<std::uint64_t>{1, 2, 0}));

  idx = {0, 1, 2, 3};
  sort_indices_by_u64_key(idx, std::vector<std::uint64_t>{7, 3, 7, 1});
  EXPECT_EQ(idx, (std::vector<std::uint64_t>{3, 1, 0, 2}));

  idx = {0, 1, 2, 3};
  sort_simplex_by_objective(idx, std::vector<double>{4.0, 1.0, 3.0, 1.0});
  EXPECT_EQ(idx, (std::vector<std::uint64_t>{1, 3, 2, 0}));
}

TEST(Ordering, ItemCountsAndRanks) {
  std::vector<std::pair<std::uint32_t, std::uint64_t>> counts = {{4, 2}, {1, 5}, {0, 2}, {3, 5}};
  sort_item_counts_desc(counts);
  EXPECT_EQ(counts, (std::vector<std::pair<std::uint32_t, std::uint64_t>>{{1, 5}, {3, 5}, {0, 2}, {4, 2}}));

  std::vector<std::uint64_t> rank = {2, 0, 99, 1};  // items 0, 1, 3 are ranked
  std::vector<std::uint32_t> items = {0, 3, 1};
  sort_items_by_rank(items, rank);
  EXPECT_EQ(items, (std::vector<std::uint32_t>{1, 3, 0}));

  std::vector<std::pair<std::uint32_t, std::uint64_t>> pairs = {{2, 1}, {1, 9}, {1, 3}};
  sort_u32_u64_pairs(pairs);
  EXPECT_EQ(pairs, (std::vector<std::pair<std::uint32_t, std::uint64_t>>{{1, 3}, {1, 9}, {2, 1}}));

  struct Vertical {
    std::uint32_t item;
    std::vector<std::uint64_t> positions;
  };
  std::vector<Vertical> vert = {{3, {0}}, {1, {1, 2}}};
  sort_by_item_id(vert);
  EXPECT_EQ(vert[0].item, 1u);
}

TEST(Ordering, Strings) {
  std::vector<std::string_view> s = {"b", "abc", "ab", "a", "B"};
  sort_str_slices(s);
  EXPECT_EQ(s, (std::vector<std::string_view>{"B", "a", "ab", "abc", "b"}));
  // Bytes compare unsigned: a UTF-8 lead byte sorts after ASCII.
  std::vector<std::string> owned = {"\xc3\xa9", "z"};
  sort_str_slices(owned);
  EXPECT_EQ(owned[0], "z");

  std::vector<std::vector<std::string>> lists = {{"b", "c"}, {"a", "z"}};
  sort_lists_by_first_string(lists);
  EXPECT_EQ(lists, (std::vector<std::vector<std::string>>{{"a", "z"}, {"b", "c"}}));

  std::vector<SymbolRecord> syms = {{"f", "m", 12}, {"f", "m", 7}, {"f", "m", std::nullopt}, {"a", "z", 1}};
  sort_symbol_records(syms);
  EXPECT_EQ(syms, (std::vector<SymbolRecord>{{"a", "z", 1}, {"f", "m", std::nullopt}, {"f", "m", 7}, {"f", "m", 12}}));

  std::vector<Edge> edges = {{1, 2, "b"}, {0, 5, "x"}, {1, 2, "a"}, {1, 1, "z"}};
  sort_labelled_edges(edges);
  EXPECT_EQ(edges[0].from, 0u);
  EXPECT_EQ(edges[1].label, "z");
  EXPECT_EQ(edges[2].label, "a");
  EXPECT_EQ(edges[3].label, "b");
}

TEST(Ordering, PlainFloatOrdersAreStable) {
  std::vector<double> v = {1.0, -0.0, 0.0, -1.0};
  sort_f64_ascending(v);
  EXPECT_EQ(v[0], -1.0);
  EXPECT_TRUE(std::signbit(v[1]));
  EXPECT_FALSE(std::signbit(v[2]));

  std::vector<double> d = {1.0, 3.0, 2.0};
  sort_f64_descending(d);
  EXPECT_EQ(d, (std::vector<double>{3.0, 2.0, 1.0}));

  std::vector<std::pair<double, std::uint64_t>> p = {{2.0, 0}, {1.0, 1}, {2.0, 2}};
  sort_pairs_by_value(p);
  EXPECT_EQ(p, (std::vector<std::pair<double, std::uint64_t>>{{1.0, 1}, {2.0, 0}, {2.0, 2}}));

  std::vector<std::pair<std::uint64_t, double>> iv = {{0, 2.0}, {1, -1.0}, {2, 2.0}};
  sort_id_value_pairs(iv);
  EXPECT_EQ(iv, (std::vector<std::pair<std::uint64_t, double>>{{1, -1.0}, {0, 2.0}, {2, 2.0}}));
}

TEST(Ordering, OrdersByPriceKeepArrivalWithinAPrice) {
  std::vector<Order> sells = {{10.0, 0}, {9.0, 1}, {10.0, 2}};
  sort_orders_by_price(sells, OrderSide::Sell);
  EXPECT_EQ(sells[0].arrival, 1);
  EXPECT_EQ(sells[1].arrival, 0);
  EXPECT_EQ(sells[2].arrival, 2);
  std::vector<Order> buys = {{10.0, 0}, {10.5, 1}, {9.9, 2}};
  sort_orders_by_price(buys, OrderSide::Buy);
  EXPECT_EQ(buys[0].price, 10.5);
  EXPECT_EQ(buys[1].price, 10.0);
  EXPECT_EQ(buys[2].price, 9.9);
}

}  // namespace
}  // namespace ov::compute
