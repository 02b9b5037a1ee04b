#include <gtest/gtest.h>

#include <cmath>

#include "ov/doxal/causal.hpp"

using namespace ov::doxal;

namespace {
// X -> Y with weight 2; X: bias 1, noise 1; Y: bias 0, noise 1.
CausalModel chain() {
  CausalModel m;
  EXPECT_TRUE(add_variable(m, "X", {}, 1.0, 1.0).ok());
  EXPECT_TRUE(add_variable(m, "Y", {{"X", 2.0}}, 0.0, 1.0).ok());
  return m;
}
}  // namespace

TEST(DoxalCausal, AddVariableErrors) {
  CausalModel m = chain();
  struct C { std::string id; std::vector<std::pair<std::string, double>> parents; double noise; std::string err; };
  const C cases[] = {
      {"X", {}, 1, "variable 'X' already defined"},
      {"Z", {}, -1, "variable 'Z': noise_var must be >= 0"},
      {"Z", {}, NAN, "variable 'Z': noise_var must be >= 0"},
      {"Z", {{"X", 1}, {"Q", 1}}, 1,
       "variable 'Z': parent 'Q' is not yet defined — variables must be added in topological order (parents before "
       "children)"},
  };
  for (const auto& c : cases) {
    auto st = add_variable(m, c.id, c.parents, 0, c.noise);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.message(), c.err);
  }
  EXPECT_EQ(m.order.size(), 2u);

  CausalModel big;
  for (std::size_t i = 0; i < kMaxCausalVariables; ++i) ASSERT_TRUE(add_variable(big, "v" + std::to_string(i), {}, 0, 1).ok());
  auto st = add_variable(big, "extra", {}, 0, 1);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("at most 1024 variables"), std::string::npos);
  EXPECT_EQ(big.order.size(), kMaxCausalVariables);
}

TEST(DoxalCausal, PriorAndInterventions) {
  CausalModel one;
  ASSERT_TRUE(add_variable(one, "U", {}, 0, 1).ok());
  auto p = observe(one, {});
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->at("U").mean, 0.0);
  EXPECT_EQ(p->at("U").variance, 1.0);
  EXPECT_NEAR(p->at("U").interval.first, -1.959963986, 1e-9);
  EXPECT_NEAR(p->at("U").interval.second, 1.959963986, 1e-9);
  EXPECT_EQ(p->at("U").level, 0.95);

  const CausalModel m = chain();
  auto prior = *observe(m, {});
  EXPECT_DOUBLE_EQ(prior.at("Y").mean, 2.0);
  EXPECT_DOUBLE_EQ(prior.at("Y").variance, 5.0);

  auto doY = *intervene(m, {{"Y", 3.0}});
  EXPECT_DOUBLE_EQ(doY.at("X").mean, 1.0);
  EXPECT_DOUBLE_EQ(doY.at("X").variance, 1.0);
  EXPECT_EQ(doY.at("Y").mean, 3.0);
  EXPECT_EQ(doY.at("Y").variance, 0.0);
  EXPECT_EQ(doY.at("Y").interval, (std::pair<double, double>{3.0, 3.0}));
  auto doX = *intervene(m, {{"X", 0.0}});
  EXPECT_DOUBLE_EQ(doX.at("Y").mean, 0.0);
  EXPECT_DOUBLE_EQ(doX.at("Y").variance, 1.0);

  CausalModel twice;
  ASSERT_TRUE(add_variable(twice, "X", {}, 1, 1).ok());
  ASSERT_TRUE(add_variable(twice, "Y", {{"X", 1.0}, {"X", 1.0}}, 0, 1).ok());
  EXPECT_DOUBLE_EQ(observe(twice, {})->at("Y").variance, 5.0);
}

TEST(DoxalCausal, Observe) {
  const CausalModel m = chain();
  auto post = observe(m, {{"Y", 4.0}});
  ASSERT_TRUE(post.ok());
  EXPECT_NEAR(post->at("X").mean, 1.8, 1e-12);
  EXPECT_NEAR(post->at("X").variance, 0.2, 1e-12);
  EXPECT_NEAR(post->at("Y").mean, 4.0, 1e-12);
  EXPECT_GE(post->at("Y").variance, 0.0);
  EXPECT_NEAR(post->at("Y").variance, 0.0, 1e-12);

  const std::string singular = "observe: evidence covariance is singular (degenerate/duplicated evidence?)";
  CausalModel fixed;
  ASSERT_TRUE(add_variable(fixed, "K", {}, 2, 0).ok());
  EXPECT_EQ(observe(fixed, {{"K", 2.0}}).message(), singular);
  CausalModel dup;
  ASSERT_TRUE(add_variable(dup, "X", {}, 0, 1).ok());
  ASSERT_TRUE(add_variable(dup, "Y", {{"X", 2.0}}, 0, 0).ok());
  EXPECT_EQ(observe(dup, {{"X", 1.0}, {"Y", 2.0}}).message(), singular);

  EXPECT_EQ(observe(m, {{"nope", 1.0}}).message(), "unknown variable 'nope'");
  EXPECT_EQ(intervene(m, {{"nope", 1.0}}).message(), "unknown variable 'nope'");
  EXPECT_EQ(counterfactual(m, {{"X", 1}, {"Y", 1}}, {{"nope", 1.0}}).message(), "unknown variable 'nope'");

  // Two evidence variables: conditioning on both pins both.
  CausalModel three;
  ASSERT_TRUE(add_variable(three, "A", {}, 0, 1).ok());
  ASSERT_TRUE(add_variable(three, "B", {{"A", 1.0}}, 0, 1).ok());
  ASSERT_TRUE(add_variable(three, "C", {{"B", 1.0}}, 0, 1).ok());
  auto both = *observe(three, {{"A", 1.0}, {"C", 3.0}});
  EXPECT_NEAR(both.at("B").mean, 2.0, 1e-12);
  EXPECT_NEAR(both.at("B").variance, 0.5, 1e-12);
}

TEST(DoxalCausal, Counterfactual) {
  const CausalModel m = chain();
  auto cf = counterfactual(m, {{"X", 2.0}, {"Y", 5.0}}, {{"X", 0.0}});
  ASSERT_TRUE(cf.ok());
  EXPECT_EQ(cf->at("X"), 0.0);
  EXPECT_DOUBLE_EQ(cf->at("Y"), 1.0);
  auto same = counterfactual(m, {{"X", 2.0}, {"Y", 5.0}, {"extra", 9.0}}, {});
  ASSERT_TRUE(same.ok());
  EXPECT_DOUBLE_EQ(same->at("Y"), 5.0);
  EXPECT_EQ(same->size(), 2u);
  EXPECT_EQ(counterfactual(m, {{"X", 2.0}}, {}).message(),
            "counterfactual requires a fully-observed unit: missing actual value for 'Y'");
  EXPECT_EQ(counterfactual(m, {}, {}).message(),
            "counterfactual requires a fully-observed unit: missing actual value for 'X'");
  EXPECT_TRUE(counterfactual(CausalModel{}, {}, {})->empty());
}
