// Cross-checks our PromQL evaluator against promtool: evaluates a set of
// queries over a fixture stored in a series file, writes the results as the
// expected samples of a promtool unit test over the same input series, and
// runs `promtool test rules` on it. Queries whose semantics differ on
// purpose are left out: rate/increase/delta extrapolate in Prometheus, and
// its unary minus drops the metric name, which ours keeps.
//
//   ov-tsdb_promcheck [promtool-binary]
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "ov/tsdb/promql.hpp"
#include "ov/tsdb/source.hpp"

using namespace ov::tsdb;
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kMin = 60'000'000'000;

struct Input {
  const char* series;  // id = promtool series text
  std::vector<double> values;  // one per minute from 0m
};

std::string fmt(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char b[64];
  std::snprintf(b, sizeof b, "%.17g", v);
  return b;
}

std::string labels_text(const LabelSet& l) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : l) {
    if (!first) out += ", ";
    first = false;
    out += k + "=\"";
    for (char c : v) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out += "\"";
  }
  return out + "}";
}

}  // namespace

int main(int argc, char** argv) {
  const std::string promtool = argc > 1 ? argv[1] : "promtool";
  fs::path dir = fs::temp_directory_path() / ("ov-tsdb-promcheck-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  auto store = open_series_store_in_dir(dir.string()).value();

  const std::vector<Input> inputs = {
      {"req{job=\"api\", inst=\"a\"}", {5, 10, 2, 4, 6, 8, 1, 3, 9, 12, 15}},
      {"req{job=\"api\", inst=\"b\"}", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {"req{job=\"db\", inst=\"c\"}", {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7}},
      {"mem{job=\"api\", inst=\"a\"}", {100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100}},
      {"mem{job=\"db\", inst=\"c\"}", {50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50}},
      {"h{le=\"1\"}", {4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4}},
      {"h{le=\"2\"}", {8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8}},
      {"h{le=\"+Inf\"}", {10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10}},
      {"ctr{job=\"api\"}", {0, 3, 1, 8, 9, 20, 21, 25, 30, 31, 40}},
  };
  for (const auto& in : inputs) {
    std::vector<SeriesPoint> pts;
    for (std::size_t i = 0; i < in.values.size(); ++i) pts.push_back({static_cast<std::int64_t>(i) * kMin, {in.values[i]}});
    auto st = append_batch(store, in.series, 1, 3600ull * 1'000'000'000, {"v"}, pts);
    if (!st.ok()) {
      std::cerr << st.error().text() << "\n";
      return 2;
    }
  }

  const std::vector<std::string> queries = {
      "sum(req)", "sum by (job) (req)", "avg by (job) (req)", "min(req)", "max(req)", "count(req)",
      "stddev(mem)", "stdvar(mem)", "quantile(0.5, req)", "quantile(0.9, req)", "topk(2, req)", "bottomk(1, req)",
      "count_values(\"v\", req)", "sum without (inst) (req)",
      "req + 1", "req > 3", "req > bool 3", "5 > req", "mem / req", "mem - on(job, inst) req",
      "req and mem", "req unless mem", "mem or req", "-2", "2 ^ 3 ^ 2", "7 % 3",
      "abs(-req)", "ceil(req / 4)", "floor(req / 4)", "round(req / 4)", "round(req, 4)",
      "clamp(req, 3, 6)", "clamp_min(req, 4)", "clamp_max(req, 4)", "scalar(mem{job=\"db\"})",
      "label_replace(req, \"x\", \"$1-y\", \"job\", \"(.*)\")", "label_replace(req, \"x\", \"z\", \"job\", \"a.*\")",
      "label_join(req, \"x\", \"-\", \"job\", \"inst\")",
      "histogram_quantile(0.5, h)", "histogram_quantile(0.95, h)", "histogram_quantile(0.2, h)",
      "irate(ctr[4m30s])", "idelta(ctr[4m30s])", "deriv(ctr[4m30s])", "predict_linear(ctr[4m30s], 60)",
      "sum_over_time(req[4m30s])", "avg_over_time(req[4m30s])", "min_over_time(req[4m30s])",
      "max_over_time(req[4m30s])", "count_over_time(req[4m30s])", "last_over_time(req[4m30s])",
      "stdvar_over_time(req[4m30s])", "stddev_over_time(req[4m30s])", "quantile_over_time(0.3, req[4m30s])",
      "req{job=~\"a.*\"}", "req{inst!~\"a|b\"}", "sum(req offset 3m)",
  };
  const std::int64_t eval_min = 10;
  EvalContext ctx{std::make_shared<TsdbSeriesSource>(store)};

  std::ostringstream y;
  y << "rule_files: []\nevaluation_interval: 1m\ntests:\n  - interval: 1m\n    input_series:\n";
  for (const auto& in : inputs) {
    y << "      - series: '" << in.series << "'\n        values: '";
    for (std::size_t i = 0; i < in.values.size(); ++i) y << (i ? " " : "") << fmt(in.values[i]);
    y << "'\n";
  }
  y << "    promql_expr_test:\n";
  int evaluated = 0;
  for (const auto& q : queries) {
    auto e = parse_promql(q);
    if (!e.ok()) {
      std::cerr << q << ": " << e.message() << "\n";
      return 2;
    }
    auto v = eval_promql(ctx, *e, eval_min * kMin);
    if (!v.ok()) {
      std::cerr << q << ": " << v.message() << "\n";
      return 2;
    }
    y << "      - expr: '" << q << "'\n        eval_time: " << eval_min << "m\n        exp_samples:\n";
    if (v->kind == PromqlValue::Kind::Scalar) {
      y << "          - labels: '{}'\n            value: " << fmt(v->scalar) << "\n";
    } else {
      for (const auto& s : v->vector)
        y << "          - labels: '" << labels_text(s.labels) << "'\n            value: " << fmt(s.value) << "\n";
      if (v->vector.empty()) y.seekp(-std::streamoff(std::string("        exp_samples:\n").size()), std::ios::cur),
          y << "        exp_samples: []\n";
    }
    ++evaluated;
  }
  const fs::path file = dir / "promcheck.yml";
  std::ofstream(file) << y.str();
  std::cout << "queries evaluated: " << evaluated << "\nwritten: " << file << "\n";
  const std::string cmd = promtool + " test rules " + file.string();
  int rc = std::system(cmd.c_str());
  std::cout << (rc == 0 ? "promtool agrees on all " + std::to_string(evaluated) + " queries\n"
                        : "promtool reported differences (exit " + std::to_string(rc) + ")\n");
  if (rc == 0) fs::remove_all(dir);
  return rc == 0 ? 0 : 1;
}
