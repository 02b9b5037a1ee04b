// Cross-checks of the finance kernels against SciPy, statsmodels, QuantLib
// and NumPy (the normal quantile is checked with the forecasting kernels).
// Each check skips itself when its Python module is missing.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov/compute/finance/derivatives.hpp"
#include "ov/compute/finance/quant.hpp"
#include "ov/compute/finance/statespace.hpp"
#include "python_check.hpp"

namespace ov::compute::finance {
namespace {

using nlohmann::json;
using testing::python_has;
using testing::run_python;

TEST(FinanceOracle, SpecialFunctionsAgainstScipy) {
  if (!python_has("scipy")) GTEST_SKIP() << "python3-scipy missing";
  const std::vector<double> xs = {0.1, 0.5, 1, 1.5, 2, 3.7, 10, 55.5, 170};
  const std::vector<std::vector<double>> betas = {{1, 1, 0.025}, {2, 2, 0.05}, {2, 2, 0.95}, {6, 4, 0.3},
                                                  {0.5, 0.5, 0.8}, {30, 70, 0.01}, {3, 9, 0.999}};
  auto expected = run_python(R"PY(
import json, sys
from scipy.special import gammaln, betaincinv
d = json.load(open(sys.argv[1]))
json.dump({"gammaln": [float(gammaln(x)) for x in d["xs"]],
           "betaincinv": [float(betaincinv(a, b, q)) for a, b, q in d["betas"]]}, open(sys.argv[2], "w"))
)PY",
                             json{{"xs", xs}, {"betas", betas}});
  ASSERT_TRUE(expected.has_value());
  for (std::size_t i = 0; i < xs.size(); ++i)
    EXPECT_NEAR(ln_gamma(xs[i]), (*expected)["gammaln"][i].get<double>(), 1e-12 * std::max(1.0, std::abs(ln_gamma(xs[i]))))
        << xs[i];
  for (std::size_t i = 0; i < betas.size(); ++i)
    EXPECT_NEAR(inverse_incomplete_beta(betas[i][2], betas[i][0], betas[i][1]),
                (*expected)["betaincinv"][i].get<double>(), 1e-10)
        << i;
}

TEST(FinanceOracle, AdfAgainstStatsmodels) {
  if (!python_has("statsmodels")) GTEST_SKIP() << "python3-statsmodels missing";
  std::mt19937_64 rng(7);
  std::normal_distribution<double> noise(0, 1);
  std::vector<std::vector<double>> series;
  std::vector<std::uint64_t> lags = {0, 1, 3, 5};
  for (int s = 0; s < 4; ++s) {
    std::vector<double> y = {0};
    const double phi = s % 2 ? 0.5 : 0.98;  // stationary and nearly a random walk
    for (int i = 0; i < 120; ++i) y.push_back(phi * y.back() + noise(rng));
    series.push_back(std::move(y));
  }
  auto expected = run_python(R"PY(
import json, sys
import numpy as np
from statsmodels.tsa.stattools import adfuller
d = json.load(open(sys.argv[1]))
json.dump([float(adfuller(np.array(x), maxlag=p, autolag=None, regression="c")[0])
           for x, p in zip(d["series"], d["lags"])], open(sys.argv[2], "w"))
)PY",
                             json{{"series", series}, {"lags", lags}});
  ASSERT_TRUE(expected.has_value());
  for (std::size_t i = 0; i < series.size(); ++i)
    EXPECT_NEAR(adf_test(series[i], lags[i]).statistic, (*expected)[i].get<double>(), 1e-8) << i;
}

TEST(FinanceOracle, SabrAgainstQuantLib) {
  if (!python_has("QuantLib")) GTEST_SKIP() << "quantlib-python missing";
  // (f, k, t, alpha, beta, rho, nu), all away from the money.
  const std::vector<std::vector<double>> cases = {
      {100, 80, 1, 2.0, 0.5, -0.3, 0.6},   {100, 130, 0.5, 0.25, 1.0, 0.2, 0.4},
      {0.03, 0.02, 5, 0.01, 0.3, -0.5, 0.8}, {1.2, 1.5, 2, 0.15, 0.7, 0.1, 0.3},
      {50, 49, 0.1, 1.5, 0.2, 0.6, 1.2},
  };
  auto expected = run_python(R"PY(
import json, sys
import QuantLib as ql
d = json.load(open(sys.argv[1]))
json.dump([ql.sabrVolatility(k, f, t, a, b, nu, rho) for f, k, t, a, b, rho, nu in d], open(sys.argv[2], "w"))
)PY",
                             json(cases));
  ASSERT_TRUE(expected.has_value());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_NEAR(sabr_implied_vol(c[0], c[1], c[2], c[3], c[4], c[5], c[6]), (*expected)[i].get<double>(), 1e-10) << i;
  }
}

TEST(FinanceOracle, EffectiveNAgainstNumpy) {
  if (!python_has("numpy")) GTEST_SKIP() << "python3-numpy missing";
  std::mt19937_64 rng(11);
  std::normal_distribution<double> noise(0, 1);
  std::vector<std::vector<double>> rows(6, std::vector<double>(50));
  for (auto& r : rows)
    for (double& x : r) x = noise(rng);
  for (int t = 0; t < 50; ++t) rows[1][t] = rows[0][t] + 0.1 * rows[1][t];  // two nearly alike
  auto expected = run_python(R"PY(
import json, sys
import numpy as np
x = np.array(json.load(open(sys.argv[1])))
c = np.corrcoef(x)
lam = np.linalg.eigvalsh(c)
json.dump(float(lam.sum() ** 2 / (lam ** 2).sum()), open(sys.argv[2], "w"))
)PY",
                             json(rows));
  ASSERT_TRUE(expected.has_value());
  EXPECT_NEAR(*effective_independent_n(rows), expected->get<double>(), 1e-9);
}

}  // namespace
}  // namespace ov::compute::finance
