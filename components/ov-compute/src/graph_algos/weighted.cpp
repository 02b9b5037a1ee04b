#include "ov/compute/weighted.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

namespace ov::compute {

void add_undirected_edge(std::vector<RowAccumulator>& rows, std::uint64_t u, std::uint64_t v,
                         double w) {
  if (u != v) {
    rows[u][v] += w;
    rows[v][u] += w;
  } else {
    rows[u][u] += w;
  }
}

WeightedRow into_sorted_row(RowAccumulator&& acc) {
  WeightedRow row(acc.begin(), acc.end());
  acc.clear();
  std::sort(row.begin(), row.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return row;
}

std::vector<std::vector<std::uint64_t>> group_by_label(const std::vector<std::uint64_t>& labels,
                                                       const std::vector<std::uint64_t>& ids) {
  std::map<std::uint64_t, std::vector<std::uint64_t>> groups;
  for (std::size_t i = 0; i < labels.size() && i < ids.size(); ++i) groups[labels[i]].push_back(ids[i]);
  std::vector<std::vector<std::uint64_t>> out;
  out.reserve(groups.size());
  for (auto& [label, members] : groups) {
    std::sort(members.begin(), members.end());
    out.push_back(std::move(members));
  }
  return out;
}

std::vector<AdjacencyRow> graph_view_adjacency_rows(const GraphInput& view) {
  std::vector<AdjacencyRow> rows;
  rows.reserve(view.node_count());
  for (NodeIndex i : view.live_nodes()) {
    AdjacencyRow row;
    row.id = view.id_of(i);
    row.entries.reserve(view.nodes[i].out_edges.size());
    for (auto e : view.out_edges(i)) row.entries.emplace_back(view.id_of(view.target_of(e)), 1.0);
    rows.push_back(std::move(row));
  }
  return rows;
}

namespace {

// Sorts and merges (position, weight) pairs per row in place: weights of one
// position are added in the order they were appended.
void finish_rows(WeightedAdjacency& rows) {
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, rows.size(), 1024), [&](const auto& r) {
    for (std::size_t i = r.begin(); i < r.end(); ++i) {
      auto& row = rows[i];
      std::stable_sort(row.begin(), row.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      std::size_t w = 0;
      for (std::size_t k = 0; k < row.size(); ++k) {
        if (w > 0 && row[w - 1].first == row[k].first) row[w - 1].second += row[k].second;
        else row[w++] = row[k];
      }
      row.resize(w);
    }
  });
}

}  // namespace

WeightedDigraph build_weighted_digraph(const std::vector<AdjacencyRow>& rows) {
  WeightedDigraph g;
  std::vector<std::string_view> all;
  for (const auto& r : rows) {
    all.push_back(r.id);
    for (const auto& e : r.entries) all.push_back(e.first);
  }
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  g.ids.reserve(all.size());
  g.position_of.reserve(all.size());
  for (auto id : all) {
    g.position_of.emplace(std::string(id), g.ids.size());
    g.ids.emplace_back(id);
  }
  const std::size_t n = g.ids.size();
  g.out_rows.assign(n, {});
  g.in_rows.assign(n, {});
  // Row positions are looked up in parallel; the appends stay sequential.
  std::vector<std::uint64_t> row_pos(rows.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, rows.size(), 1024), [&](const auto& r) {
    for (std::size_t i = r.begin(); i < r.end(); ++i) row_pos[i] = g.position_of.find(rows[i].id)->second;
  });
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::uint64_t u = row_pos[i];
    for (const auto& [nid, w] : rows[i].entries) {
      const std::uint64_t v = g.position_of.find(nid)->second;
      g.out_rows[u].emplace_back(v, w);
      g.in_rows[v].emplace_back(u, w);
    }
  }
  finish_rows(g.out_rows);
  finish_rows(g.in_rows);
  return g;
}

namespace {

constexpr std::size_t kSumBlock = 1 << 14;

// Sum in fixed blocks, the blocks added in order: the same result whatever
// the number of threads (and the plain ascending sum for small inputs).
template <class F>
double blocked_sum(std::size_t n, F term) {
  const std::size_t blocks = (n + kSumBlock - 1) / kSumBlock;
  if (blocks <= 1) {
    double s = 0;
    for (std::size_t i = 0; i < n; ++i) s += term(i);
    return s;
  }
  std::vector<double> part(blocks, 0.0);
  tbb::parallel_for(std::size_t(0), blocks, [&](std::size_t b) {
    double s = 0;
    const std::size_t end = std::min(n, (b + 1) * kSumBlock);
    for (std::size_t i = b * kSumBlock; i < end; ++i) s += term(i);
    part[b] = s;
  });
  double s = 0;
  for (double p : part) s += p;
  return s;
}

}  // namespace

std::vector<double> pagerank_scores(const WeightedDigraph& graph, double damping,
                                    std::uint64_t max_iterations, double tolerance) {
  const std::size_t n = graph.ids.size();
  if (n == 0) return {};
  std::vector<double> out_weight(n, 0.0);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 4096), [&](const auto& r) {
    for (std::size_t i = r.begin(); i < r.end(); ++i) {
      double s = 0;
      for (const auto& p : graph.out_rows[i]) s += p.second;
      out_weight[i] = s;
    }
  });
  // Graphs built without their in rows get them here (same weights, each
  // row ascending by source).
  WeightedAdjacency own_in;
  const WeightedAdjacency* in_rows = &graph.in_rows;
  if (graph.in_rows.size() != n) {
    own_in.assign(n, {});
    for (std::size_t i = 0; i < n; ++i)
      for (const auto& [j, w] : graph.out_rows[i]) own_in[j].emplace_back(i, w);
    in_rows = &own_in;
  }
  const double inv_n = 1.0 / static_cast<double>(n);
  std::vector<double> r(n, inv_n), next(n, 0.0);
  for (std::uint64_t it = 0; it < max_iterations; ++it) {
    const double dangling = blocked_sum(n, [&](std::size_t i) { return out_weight[i] <= 0 ? r[i] : 0.0; });
    const double base = dangling * damping * inv_n + (1.0 - damping) / static_cast<double>(n);
    // Pulling along the in rows (ascending source) adds the contributions to
    // each target in the same order as pushing along the out rows would.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 4096), [&](const auto& rg) {
      for (std::size_t j = rg.begin(); j < rg.end(); ++j) {
        double v = base;
        for (const auto& [i, w] : (*in_rows)[j]) {
          if (out_weight[i] > 0) v += (w / out_weight[i]) * (r[i] * damping);
        }
        next[j] = v;
      }
    });
    const double change = blocked_sum(n, [&](std::size_t j) { return std::fabs(next[j] - r[j]); });
    std::swap(r, next);
    if (change <= tolerance) break;
  }
  return r;
}

namespace {

// The digraph that build_weighted_digraph makes of a view's unit-weight
// rows, built straight from the container: every edge target is a live
// node, so the ids are the live node ids, and a pair's weight is its edge
// count either way. The position map is left empty (PageRank does not read it).
WeightedDigraph view_digraph(const GraphInput& view) {
  WeightedDigraph g;
  auto order = view.live_nodes();
  tbb::parallel_sort(order.begin(), order.end(),
                     [&](NodeIndex a, NodeIndex b) { return view.id_of(a) < view.id_of(b); });
  const std::size_t n = order.size();
  std::vector<std::uint64_t> pos(view.slot_count(), 0);
  tbb::parallel_for(std::size_t(0), n, [&](std::size_t p) { pos[order[p]] = p; });
  g.ids.resize(n);
  g.out_rows.assign(n, {});
  g.in_rows.assign(n, {});
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1024), [&](const auto& r) {
    for (std::size_t p = r.begin(); p < r.end(); ++p) {
      const NodeIndex x = order[p];
      g.ids[p] = view.id_of(x);
      auto& out = g.out_rows[p];
      out.reserve(view.nodes[x].out_edges.size());
      for (auto e : view.out_edges(x)) out.emplace_back(pos[view.target_of(e)], 1.0);
      auto& in = g.in_rows[p];
      in.reserve(view.nodes[x].in_edges.size());
      for (auto e : view.in_edges(x)) in.emplace_back(pos[view.source_of(e)], 1.0);
    }
  });
  finish_rows(g.out_rows);
  finish_rows(g.in_rows);
  return g;
}

}  // namespace

std::vector<std::pair<std::string, double>> graph_view_pagerank(const GraphInput& view,
                                                                double damping,
                                                                std::uint64_t iterations) {
  auto g = view_digraph(view);
  auto scores = pagerank_scores(g, damping, iterations == 0 ? 1 : iterations, 1e-10);
  std::vector<std::pair<std::string, double>> out;
  out.reserve(scores.size());
  for (std::size_t k = 0; k < scores.size(); ++k) out.emplace_back(g.ids[k], scores[k]);
  return out;
}

std::vector<std::pair<std::string, double>> personalized_pagerank(
    const GraphInput& view, const std::vector<std::pair<std::string, double>>& seeds,
    double damping, std::uint64_t iterations) {
  const auto nodes = view.live_nodes();
  const std::size_t n = nodes.size();
  if (n == 0) return {};
  const std::size_t slots = view.slot_count();
  const double inv_n = 1.0 / static_cast<double>(n);
  std::vector<double> rank(slots, 0.0), p(slots, 0.0), next(slots, 0.0), out_deg(slots, 0.0);
  for (auto v : nodes) rank[v] = inv_n;
  bool uniform = seeds.empty();
  if (!uniform) {
    double total = 0;
    for (const auto& s : seeds) total += s.second;
    if (total > 0) {
      for (const auto& [id, w] : seeds)
        if (auto idx = view.index_of(id)) p[*idx] = w / total;
    } else {
      uniform = true;  // also a NaN total
    }
  }
  if (uniform)
    for (auto v : nodes) p[v] = inv_n;
  for (auto v : nodes) out_deg[v] = static_cast<double>(view.nodes[v].out_edges.size());
  for (std::uint64_t it = 0; it < iterations; ++it) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 2048), [&](const auto& rg) {
      for (std::size_t k = rg.begin(); k < rg.end(); ++k) {
        const NodeIndex v = nodes[k];
        double sum = 0;
        for (auto e : view.in_edges(v)) {
          const NodeIndex u = view.source_of(e);
          if (out_deg[u] > 0) sum += rank[u] / out_deg[u];
        }
        next[v] = sum * damping + p[v] * (1.0 - damping);
      }
    });
    std::swap(rank, next);
  }
  std::vector<std::pair<std::string, double>> out;
  out.reserve(n);
  for (auto v : nodes) out.emplace_back(view.id_of(v), rank[v]);
  return out;
}

}  // namespace ov::compute
