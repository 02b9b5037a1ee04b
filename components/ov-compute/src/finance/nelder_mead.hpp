// The Nelder-Mead simplex of the finance fits (SABR, Hawkes): three
// parameters, four vertices, reflection 1, expansion 2, inside contraction
// 0.5 and shrink 0.5 towards the best vertex. The two fits differ only in
// the spread tolerance and the iteration limit, so they share this routine.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <span>

#include "ov/compute/ordering.hpp"

namespace ov::compute::finance {

using Point3 = std::array<double, 3>;

struct SimplexResult {
  Point3 best{};
  double best_value = 0;
  bool converged = false;  // the spread test stopped the loop
};

// Minimises `f` from the four start vertices. Each step orders the vertices
// by value (stable, from the order 0..3), stops when |f(worst) - f(best)| <
// spread_tolerance, and otherwise replaces the worst vertex or shrinks. The
// result is the vertex of least value, the lowest index on ties.
template <class F>
SimplexResult nelder_mead_3(F&& f, const std::array<Point3, 4>& start, double spread_tolerance,
                            std::uint64_t max_iterations) {
  std::array<Point3, 4> x = start;
  std::array<double, 4> fx{};
  for (int k = 0; k < 4; ++k) fx[k] = f(x[k]);
  auto combine = [](const Point3& a, double wa, const Point3& b, double wb) {
    return Point3{a[0] * wa + b[0] * wb, a[1] * wa + b[1] * wb, a[2] * wa + b[2] * wb};
  };
  bool converged = false;
  for (std::uint64_t it = 0; it < max_iterations; ++it) {
    std::uint64_t order[4] = {0, 1, 2, 3};
    sort_simplex_by_objective(order, fx);
    const auto b = order[0], s = order[1], h = order[2], w = order[3];
    if (std::abs(fx[w] - fx[b]) < spread_tolerance) {
      converged = true;
      break;
    }
    Point3 c;
    for (int i = 0; i < 3; ++i) c[i] = x[b][i] / 3.0 + x[s][i] / 3.0 + x[h][i] / 3.0;
    const Point3 d = combine(c, 1.0, x[w], -1.0);
    const Point3 r = combine(c, 1.0, d, 1.0);
    const double fr = f(r);
    if (fr < fx[b]) {
      const Point3 e = combine(c, 1.0, d, 2.0);
      const double fe = f(e);
      if (fe < fr) x[w] = e, fx[w] = fe;
      else x[w] = r, fx[w] = fr;
    } else if (fr < fx[h]) {
      x[w] = r, fx[w] = fr;
    } else {
      const Point3 g = combine(c, 1.0, d, -0.5);
      const double fg = f(g);
      if (fg < fx[w]) {
        x[w] = g, fx[w] = fg;
      } else {
        for (auto v : {s, h, w}) {
          x[v] = combine(x[b], 1.0, combine(x[v], 1.0, x[b], -1.0), 0.5);
          fx[v] = f(x[v]);
        }
      }
    }
  }
  std::size_t best = 0;
  for (std::size_t k = 1; k < 4; ++k)
    if (fx[k] < fx[best]) best = k;
  return SimplexResult{x[best], fx[best], converged};
}

}  // namespace ov::compute::finance
