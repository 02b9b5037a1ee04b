#include <gtest/gtest.h>

#include <cmath>

#include "ov/types/distribution.hpp"
#include "ov/types/property_filter.hpp"
#include "ov/types/value.hpp"

using namespace ov::types;

namespace {
Object obj(std::initializer_list<std::pair<const std::string, Value>> l) { return Object(l); }
PropertyFilter cmp(const char* k, CompareOp op, Value v) { return PropertyFilter::compare(k, op, std::move(v)); }
}  // namespace

TEST(TypesValue, StrictEqualityKeepsNumberKindsApart) {
  EXPECT_EQ(Value::u64(1), Value::i64(1));
  EXPECT_FALSE(Value::u64(1) == Value::f64(1.0));
  EXPECT_FALSE(Value::i64(-1) == Value::u64(UINT64_MAX));
  EXPECT_TRUE(Value::i64(-3).is_int());
  EXPECT_TRUE(Value::i64(3).is_uint());
  EXPECT_EQ(Value(obj({{"a", Value::u64(1)}})), Value(obj({{"a", Value::u64(1)}})));
  EXPECT_FALSE(Value(obj({{"a", Value::u64(1)}})) == Value(obj({{"a", Value::f64(1)}})));
}

TEST(TypesValue, FloatText) {
  struct Case { double v; const char* text; };
  for (auto c : std::vector<Case>{{3.0, "3.0"}, {1500.0, "1500.0"}, {0.0, "0.0"}, {1e16, "1e+16"},
                                  {1.5e-7, "1.5e-7"}, {0.1, "0.1"}, {-2.5, "-2.5"},
                                  {1e15, "1000000000000000.0"}, {1e-5, "0.00001"},
                                  {1.25e-6, "1.25e-6"}, {123.456, "123.456"}}) {
    EXPECT_EQ(float_text(c.v), c.text) << c.v;
  }
  Array arr{Value::u64(1), Value::f64(1.0), Value("x\"y"), Value(nullptr), Value(true)};
  EXPECT_EQ(to_json_text(Value(obj({{"b", Value(arr)}, {"a", Value::i64(-2)}}))),
            "{\"a\":-2,\"b\":[1,1.0,\"x\\\"y\",null,true]}");
}

TEST(TypesPropertyFilter, ComparisonsTable) {
  Object one_u{{"k", Value::u64(1)}}, one_f{{"k", Value::f64(1.0)}}, one_s{{"k", Value("1")}},
      one_fs{{"k", Value("1.0")}}, ten_s{{"k", Value("10")}}, null_k{{"k", Value()}}, empty;
  struct Case { PropertyFilter f; const Object* m; bool want; const char* what; };
  std::vector<Case> cases = {
      {cmp("k", CompareOp::Ne, Value::u64(5)), &empty, false, "Ne on missing"},
      {PropertyFilter::negate(cmp("k", CompareOp::Eq, Value::u64(5))), &empty, true, "Not Eq on missing"},
      {cmp("k", CompareOp::Eq, Value()), &null_k, false, "Eq null"},
      {cmp("k", CompareOp::Eq, Value::u64(1)), &one_u, true, "1 = 1"},
      {cmp("k", CompareOp::Eq, Value::u64(1)), &one_f, true, "1.0 = 1"},
      {cmp("k", CompareOp::Eq, Value::u64(1)), &one_s, true, "'1' = 1"},
      {cmp("k", CompareOp::Eq, Value::u64(1)), &one_fs, false, "'1.0' != 1"},
      {cmp("k", CompareOp::Lt, Value::u64(9)), &ten_s, true, "'10' < 9 as text"},
      {cmp("k", CompareOp::Ge, Value::u64(1)), &null_k, false, "Ge on null"},
      {PropertyFilter::between("k", Value::u64(1), Value::u64(3)), &one_u, true, "between low edge"},
      {PropertyFilter::between("k", Value::u64(1), Value()), &one_u, false, "null bound"},
      {PropertyFilter::in("k", {Value(), Value::u64(1)}), &one_u, true, "in skips null"},
      {PropertyFilter::in("k", {Value(), Value::u64(2)}), &empty, false, "in on missing"},
      {PropertyFilter::all_of({}), &empty, true, "And[]"},
      {PropertyFilter::any_of({}), &empty, false, "Or[]"},
      {PropertyFilter::is_null("k"), &empty, true, "IsNull empty"},
      {PropertyFilter::is_null("k"), &null_k, true, "IsNull null"},
      {PropertyFilter::is_not_null("k"), &null_k, false, "IsNotNull null"},
      {PropertyFilter::negate(PropertyFilter::negate(PropertyFilter::is_null("k"))), &empty, true, "double Not"},
  };
  for (const auto& c : cases) EXPECT_EQ(property_filter_matches(c.f, *c.m), c.want) << c.what;
  for (double x : {1.0, 2.5, 3.0, 3.0001}) {
    Object m{{"k", Value::f64(x)}};
    EXPECT_EQ(property_filter_matches(PropertyFilter::between("k", Value::u64(1), Value::u64(3)), m),
              x <= 3.0) << x;
  }
  EXPECT_EQ(compare_json_values(Value(true), Value("true")), Ordering::Equal);
  EXPECT_EQ(compare_json_values(Value::u64(10), Value("9")), Ordering::Less);
}

TEST(TypesResourceSelector, PatternsAndKinds) {
  auto m = [](ResourceSelector s, const char* g) { return resource_selector_matches(s, ResourceRef{g, {}}); };
  EXPECT_TRUE(m(ResourceSelector::pattern("*"), ""));
  EXPECT_TRUE(m(ResourceSelector::pattern("**"), "x"));
  EXPECT_TRUE(m(ResourceSelector::pattern("team-*"), "team-red"));
  EXPECT_FALSE(m(ResourceSelector::pattern("team-*"), "my-team-red"));
  EXPECT_TRUE(m(ResourceSelector::pattern("*red"), "team-red"));
  EXPECT_TRUE(m(ResourceSelector::pattern("*red*"), "team-red-1"));
  EXPECT_TRUE(m(ResourceSelector::pattern("*red*"), "red"));
  EXPECT_FALSE(m(ResourceSelector::pattern("*red*"), "re"));
  EXPECT_TRUE(m(ResourceSelector::pattern("a*b"), "a*b"));
  EXPECT_FALSE(m(ResourceSelector::pattern("a*b"), "axb"));
  EXPECT_TRUE(m(ResourceSelector::pattern(""), ""));
  EXPECT_FALSE(m(ResourceSelector::pattern(""), "a"));
  EXPECT_TRUE(m(ResourceSelector::all(), "anything"));
  EXPECT_TRUE(m(ResourceSelector::graph("g"), "g"));
  EXPECT_FALSE(m(ResourceSelector::graph("g"), "G"));
  EXPECT_FALSE(m(ResourceSelector::label("x"), "x"));
  EXPECT_TRUE(resource_selector_matches(ResourceSelector::label("x"), ResourceRef{"g", "x"}));
}

TEST(TypesDistribution, NormalAndBeta) {
  auto ci = credible_interval({NormalDist{0, 1}}, 0.95);
  EXPECT_NEAR(ci.first, -1.959964, 1e-6);
  EXPECT_EQ(ci.first, -ci.second);
  EXPECT_EQ(quantile({NormalDist{3, 2}}, 0.5), 3.0);
  EXPECT_NEAR(quantile({NormalDist{0, 1}}, 0), -7.034484, 1e-5);
  EXPECT_NEAR(quantile({NormalDist{0, 1}}, 1), 7.034487, 1e-5);
  EXPECT_EQ(quantile({NormalDist{4, 0}}, 0.9), 4.0);
  auto b11 = credible_interval({BetaDist{1, 1}}, 0.95);
  EXPECT_NEAR(b11.first, 0.025, 1e-12);
  EXPECT_NEAR(b11.second, 0.975, 1e-12);
  auto b22 = credible_interval({BetaDist{2, 2}}, 0.95);
  EXPECT_NEAR(b22.first, 0.094299, 1e-6);
  EXPECT_NEAR(b22.second, 0.905701, 1e-6);
  auto bh = credible_interval({BetaDist{0.5, 0.5}}, 0.95);
  EXPECT_NEAR(bh.first, 0.001541, 1e-6);
  EXPECT_NEAR(bh.second, 0.998459, 1e-6);
  EXPECT_EQ(quantile({BetaDist{0, 3}}, 0.7), 0.0);
  EXPECT_EQ(quantile({BetaDist{2, -1}}, 0.7), 0.0);
  EXPECT_EQ(mean({BetaDist{-1, 3}}), -0.5);
  EXPECT_NEAR(ln_gamma(0.5), 0.5723649, 1e-7);
  EXPECT_NEAR(ln_gamma(10), 12.8018275, 1e-7);
  EXPECT_NEAR(ln_gamma(0.1), 2.2527127, 1e-7);
  auto narrow = credible_interval({NormalDist{0, 1}}, 0);
  EXPECT_NEAR(narrow.first, 0, 1e-8);
  EXPECT_NEAR(narrow.second, 0, 1e-8);
}

TEST(TypesDistribution, CategoricalAndEmpirical) {
  BeliefDistribution c{CategoricalDist{{{"a", 1}, {"b", 1}, {"c", 2}}}};
  EXPECT_EQ(quantile(c, 0.25), 0);
  EXPECT_EQ(quantile(c, 0.26), 1);
  EXPECT_EQ(quantile(c, 0.5), 1);
  EXPECT_EQ(quantile(c, 0.51), 2);
  EXPECT_DOUBLE_EQ(mean(c), 1.25);
  EXPECT_DOUBLE_EQ(variance(c), 0.6875);
  BeliefDistribution zero{CategoricalDist{{{"a", 0}, {"b", 0}}}};
  EXPECT_EQ(mean(zero), 0);
  EXPECT_EQ(variance(zero), 0);
  EXPECT_EQ(quantile(zero, 0.7), 0);
  EXPECT_EQ(quantile({CategoricalDist{}}, 0.7), 0);

  BeliefDistribution e{EmpiricalDist{{3, 1, 2}}};
  EXPECT_DOUBLE_EQ(quantile(e, 0.5), 2);
  EXPECT_DOUBLE_EQ(quantile(e, 0.25), 1.5);
  EXPECT_DOUBLE_EQ(quantile(e, 0), 1.000000000002);
  EXPECT_DOUBLE_EQ(variance(e), 2.0 / 3.0);
  EXPECT_EQ(std::get<EmpiricalDist>(e.dist).samples, (std::vector<double>{3, 1, 2}));
  EXPECT_EQ(quantile({EmpiricalDist{{7.5}}}, 0.1), 7.5);
  EXPECT_EQ(quantile({EmpiricalDist{}}, 0.1), 0);
  double q = quantile({EmpiricalDist{{1, NAN, 2}}}, 0.2);
  (void)q;  // must not fail
}
