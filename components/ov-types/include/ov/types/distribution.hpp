// Belief distributions with their moments, quantiles and credible
// intervals. Every operation is total: degenerate parameters give fixed
// results instead of errors.
#pragma once

#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace ov::types {

struct NormalDist { double mu = 0; double sigma = 0; };
struct BetaDist { double alpha = 0; double beta = 0; };
struct CategoricalDist { std::vector<std::pair<std::string, double>> categories; };
struct EmpiricalDist { std::vector<double> samples; };

struct BeliefDistribution {
  std::variant<NormalDist, BetaDist, CategoricalDist, EmpiricalDist> dist;
};

double mean(const BeliefDistribution& d);
double variance(const BeliefDistribution& d);
double quantile(const BeliefDistribution& d, double p);
std::pair<double, double> credible_interval(const BeliefDistribution& d, double level);

double ln_gamma(double x);
double beta_continued_fraction(double a, double b, double x);
double regularized_incomplete_beta(double a, double b, double x);

}  // namespace ov::types
