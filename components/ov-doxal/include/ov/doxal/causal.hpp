// Linear-Gaussian structural causal models sent with a request:
// interventions (graph surgery), exact Gaussian conditioning and
// counterfactuals (abduction, action, prediction).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ov/util/result.hpp"

namespace ov::doxal {

struct StructuralEquation {
  std::vector<std::pair<std::string, double>> parents;
  double bias = 0;
  double noise_var = 0;
};

struct CausalModel {
  std::vector<std::string> order;  // topological: parents are always added first
  std::unordered_map<std::string, StructuralEquation> equations;
};

// A request may declare at most this many variables (the joint covariance
// needs n*n floats).
inline constexpr std::size_t kMaxCausalVariables = 1024;

ov::Status add_variable(CausalModel& model, std::string id, std::vector<std::pair<std::string, double>> parents,
                        double bias, double noise_var);

using ValueMap = std::unordered_map<std::string, double>;

struct VariableEstimate {
  double mean = 0;
  double variance = 0;
  std::pair<double, double> interval{0, 0};
  double level = 0.95;
};

struct JointDistribution {
  std::vector<double> means;
  std::vector<std::vector<double>> cov;
  std::unordered_map<std::string, std::size_t> index;
};

ov::Status require_variable(const CausalModel& model, std::string_view id);
JointDistribution joint_distribution(const CausalModel& model);
ov::Result<std::unordered_map<std::string, VariableEstimate>> observe(const CausalModel& model,
                                                                      const ValueMap& evidence);
ov::Result<std::unordered_map<std::string, VariableEstimate>> intervene(const CausalModel& model,
                                                                        const ValueMap& do_values);
ov::Result<ValueMap> counterfactual(const CausalModel& model, const ValueMap& actual, const ValueMap& do_values);

}  // namespace ov::doxal
