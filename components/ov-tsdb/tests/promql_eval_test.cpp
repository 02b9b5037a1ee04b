#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <limits>

#include "ov/tsdb/promql.hpp"
#include "ov/tsdb/source.hpp"
#include "ov/util/testing/temp_dir.hpp"

using namespace ov::tsdb;

namespace {

constexpr std::int64_t S = 1'000'000'000;  // one second in ns
const double kInf = std::numeric_limits<double>::infinity();

// In-memory series: the order of `series` is the selection order.
class MemSource : public SeriesSource {
 public:
  PromqlMatrix series;
  ov::Result<PromqlMatrix> select(const std::vector<LabelMatcher>& ms, std::int64_t from,
                                  std::int64_t to) const override {
    PromqlMatrix out;
    for (const auto& s : series) {
      bool keep = true;
      for (const auto& m : ms) {
        OV_ASSIGN_OR_RETURN(bool ok, label_matcher_matches(m, s.labels));
        keep = keep && ok;
      }
      if (!keep) continue;
      PromqlSeries c{s.labels, {}};
      for (auto& p : s.points)
        if (p.first >= from && p.first <= to) c.points.push_back(p);
      out.push_back(std::move(c));
    }
    return out;
  }
};

class PromqlEval : public ::testing::Test {
 protected:
  void SetUp() override {
    auto src = std::make_shared<MemSource>();
    auto add = [&](LabelSet l, std::vector<std::pair<std::int64_t, double>> pts) {
      src->series.push_back({std::move(l), std::move(pts)});
    };
    // Counter with a reset: 5, 10, 2, 4 at 0 s .. 30 s.
    add({{"__name__", "req"}, {"job", "api"}, {"inst", "a"}}, {{0, 5}, {10 * S, 10}, {20 * S, 2}, {30 * S, 4}});
    add({{"__name__", "req"}, {"job", "api"}, {"inst", "b"}}, {{0, 1}, {30 * S, 3}});
    add({{"__name__", "req"}, {"job", "db"}, {"inst", "c"}}, {{30 * S, 7}});
    add({{"__name__", "mem"}, {"job", "api"}, {"inst", "a"}}, {{30 * S, 100}});
    add({{"__name__", "mem"}, {"job", "db"}, {"inst", "c"}}, {{30 * S, 50}});
    add({{"__name__", "h"}, {"le", "1"}}, {{30 * S, 4}});
    add({{"__name__", "h"}, {"le", "2"}}, {{30 * S, 8}});
    add({{"__name__", "h"}, {"le", "+Inf"}}, {{30 * S, 10}});
    add({{"__name__", "lin"}}, {{10 * S, 1}, {20 * S, 2}, {30 * S, 3}});
    add({{"__name__", "late"}}, {{40 * S, 1}});
    src_ = src;
    ctx_.source = src;
  }

  PromqlValue eval(const std::string& q, std::int64_t t = 30 * S) {
    auto e = parse_promql(q);
    EXPECT_TRUE(e.ok()) << q << ": " << (e.ok() ? "" : e.message());
    auto v = eval_promql(ctx_, *e, t);
    EXPECT_TRUE(v.ok()) << q << ": " << (v.ok() ? "" : v.message());
    return v.ok() ? std::move(v).value() : PromqlValue{};
  }
  std::string error(const std::string& q, std::int64_t t = 30 * S) {
    auto e = parse_promql(q);
    if (!e.ok()) return "parse: " + e.message();
    auto v = eval_promql(ctx_, *e, t);
    return v.ok() ? "ok" : v.message();
  }
  // "labels=value" per sample, in order; labels without __name__ shown as {..}.
  std::string vec(const std::string& q, std::int64_t t = 30 * S) {
    PromqlValue v = eval(q, t);
    if (v.kind == PromqlValue::Kind::Scalar) return "scalar " + num(v.scalar);
    std::string out;
    for (auto& s : v.vector) {
      std::string l;
      for (auto& [k, x] : s.labels) l += (l.empty() ? "" : ",") + k + "=" + x;
      out += (out.empty() ? "" : " ") + std::string("{") + l + "}" + num(s.value);
    }
    return out;
  }
  static std::string num(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    char b[64];
    std::snprintf(b, sizeof b, "%.10g", v);
    return b;
  }
  std::shared_ptr<MemSource> src_;
  EvalContext ctx_;
};

}  // namespace

TEST_F(PromqlEval, SelectorsLookbackAndOffset) {
  EXPECT_EQ(vec("req{inst='a'}"), "{__name__=req,inst=a,job=api}4");
  EXPECT_EQ(vec("req{inst='a'}", 25 * S), "{__name__=req,inst=a,job=api}2");
  EXPECT_EQ(vec("req{inst='a'} offset 10s"), "{__name__=req,inst=a,job=api}2");
  EXPECT_EQ(vec("late"), "");  // only points after t
  ctx_.lookback_ns = 10 * S;
  EXPECT_EQ(vec("req{inst='a'}", 40 * S), "{__name__=req,inst=a,job=api}4");  // exactly lookback before t
  EXPECT_EQ(vec("req{inst='a'}", 40 * S + 1), "");
  // Range selector: (t - range, t].
  PromqlValue m = eval("req{inst='a'}[20s]");
  ASSERT_EQ(m.kind, PromqlValue::Kind::Matrix);
  ASSERT_EQ(m.matrix.size(), 1u);
  EXPECT_EQ(m.matrix[0].points, (std::vector<std::pair<std::int64_t, double>>{{20 * S, 2}, {30 * S, 4}}));
}

TEST_F(PromqlEval, NegationAndTypeErrors) {
  EXPECT_EQ(vec("-req{inst='b'}"), "{__name__=req,inst=b,job=api}-3");
  EXPECT_EQ(vec("-1"), "scalar -1");
  EXPECT_EQ(error("-req[5m]"), "unary '-' not defined on a range vector");
  EXPECT_EQ(error("'x'"), "a string literal is not a valid top-level expression");
  EXPECT_EQ(error("1 + 'x'"), "a string literal is not a valid top-level expression");
}

TEST_F(PromqlEval, RangeQueries) {
  auto range = [&](const std::string& q, std::int64_t a, std::int64_t b, std::int64_t step) {
    return eval_promql_range(ctx_, parse_promql(q).value(), a, b, step);
  };
  auto two = range("2", 0, 10, 3).value();
  ASSERT_EQ(two.size(), 1u);
  EXPECT_TRUE(two[0].labels.empty());
  std::vector<std::int64_t> ts;
  for (auto& p : two[0].points) ts.push_back(p.first);
  EXPECT_EQ(ts, (std::vector<std::int64_t>{0, 3, 6, 9, 10}));
  EXPECT_EQ(range("2", 5, 5, 1).value()[0].points.size(), 1u);
  EXPECT_EQ(range("2", 10, 0, 0).message(), "step must be positive");
  EXPECT_EQ(range("2", 10, 0, 1).message(), "end must be >= start");
  EXPECT_EQ(range("req[1m]", 0, 10, 1).message(),
            "a range vector cannot be range-queried directly; wrap it in a function like rate()");
  // A series present only at some steps keeps its first-seen position.
  ctx_.lookback_ns = 5 * S;
  auto r = range("req", 0, 30 * S, 10 * S).value();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].labels.at("inst"), "a");
  EXPECT_EQ(r[0].points.size(), 4u);
  EXPECT_EQ(r[1].labels.at("inst"), "b");
  EXPECT_EQ(r[1].points.size(), 2u);
  EXPECT_EQ(r[2].labels.at("inst"), "c");
  EXPECT_EQ(r[2].points.size(), 1u);
}

TEST_F(PromqlEval, Aggregations) {
  struct Case {
    const char* q;
    const char* want;
  };
  const Case cases[] = {
      {"sum(req)", "{}14"},
      {"sum by (job) (req)", "{job=api}7 {job=db}7"},
      {"sum by (__name__) (req)", "{}14"},
      {"sum without () (req)", "{inst=a,job=api}4 {inst=b,job=api}3 {inst=c,job=db}7"},
      {"avg by (job) (req)", "{job=api}3.5 {job=db}7"},
      {"count(req)", "{}3"},
      {"min(req)", "{}3"},
      {"max by (nolabel) (req)", "{}7"},
      {"stdvar(mem)", "{}625"},
      {"stddev(mem)", "{}25"},
      {"stdvar(mem{job='db'})", "{}0"},
      {"topk(2, req)", "{__name__=req,inst=c,job=db}7 {__name__=req,inst=a,job=api}4"},
      {"topk(2.9, req)", "{__name__=req,inst=c,job=db}7 {__name__=req,inst=a,job=api}4"},
      {"topk by (job) (1, req)", "{__name__=req,inst=a,job=api}4 {__name__=req,inst=c,job=db}7"},
      {"bottomk(1, req)", "{__name__=req,inst=b,job=api}3"},
      {"topk(0, req)", ""},
      {"topk(-1, req)", ""},
      {"quantile(0.5, req)", "{}4"},
      {"quantile(1.5, req)", "{}+Inf"},
      {"quantile(-1, req)", "{}-Inf"},
      {"count_values('v', req)", "{v=3}1 {v=4}1 {v=7}1"},
      {"count_values('job', req)", "{job=3}1 {job=4}1 {job=7}1"},
  };
  for (auto& c : cases) EXPECT_EQ(vec(c.q), c.want) << c.q;
  EXPECT_EQ(error("sum(1)"), "aggregation operand: expected an instant vector, got a scalar");
  EXPECT_EQ(error("sum(req[1m])"), "aggregation operand: expected an instant vector, got a range vector");
  EXPECT_EQ(error("topk(req, req)"), "topk/bottomk k: expected a scalar argument");
  EXPECT_EQ(error("quantile(req, req)"), "quantile phi: expected a scalar argument");
  EXPECT_EQ(error("count_values(1, req)"), "count_values expects a string label name as its first argument");
  EXPECT_EQ(format_count_value(1e21), "1000000000000000000000");
  EXPECT_EQ(format_count_value(0.5), "0.5");
  EXPECT_EQ(format_count_value(-0.0), "-0");
  EXPECT_EQ(format_count_value(1e-7), "0.0000001");
}

TEST_F(PromqlEval, AggregationsOnEdgeValues) {
  src_->series = {{{{"__name__", "n"}, {"k", "a"}}, {{0, NAN}}},
                  {{{"__name__", "n"}, {"k", "b"}}, {{0, 1}}},
                  {{{"__name__", "n"}, {"k", "c"}}, {{0, 1}}},
                  {{{"__name__", "n"}, {"k", "d"}}, {{0, 10}}},
                  {{{"__name__", "n"}, {"k", "e"}}, {{0, 9}}}};
  EXPECT_EQ(vec("min(n{k='a'})", 0), "{}+Inf");
  EXPECT_EQ(vec("max(n{k='a'})", 0), "{}-Inf");
  EXPECT_EQ(vec("topk(3, n)", 0), "{__name__=n,k=d}10 {__name__=n,k=e}9 {__name__=n,k=b}1");  // NaN last
  EXPECT_EQ(vec("bottomk(2, n)", 0), "{__name__=n,k=b}1 {__name__=n,k=c}1");  // ties by signature
  EXPECT_EQ(vec("count_values('v', n)", 0), "{v=1}2 {v=10}1 {v=9}1 {v=NaN}1");
  EXPECT_EQ(vec("quantile(0.5, n{k!='a'})", 0), "{}5");
}

TEST_F(PromqlEval, BinaryOperators) {
  struct Case {
    const char* q;
    const char* want;
  };
  const Case cases[] = {
      {"1 > 2", "scalar 0"},
      {"1 < bool 2", "scalar 1"},
      {"7 % -3", "scalar 1"},
      {"2 ^ 3 ^ 2", "scalar 512"},
      {"1 / 0", "scalar +Inf"},
      {"req + 1", "{inst=a,job=api}5 {inst=b,job=api}4 {inst=c,job=db}8"},
      {"req > 3", "{__name__=req,inst=a,job=api}4 {__name__=req,inst=c,job=db}7"},
      {"5 > req", "{__name__=req,inst=a,job=api}4 {__name__=req,inst=b,job=api}3"},
      {"req > bool 3", "{inst=a,job=api}1 {inst=b,job=api}0 {inst=c,job=db}1"},
      {"mem / req", "{inst=a,job=api}25 {inst=c,job=db}7.142857143"},
      {"mem > req", "{inst=a,job=api}100 {inst=c,job=db}50"},
      {"mem + on(job) req{inst!='b'}", "{job=api}104 {job=db}57"},
      {"mem + on(__name__, job) req", ""},
      {"mem + ignoring(inst) req{inst='c'}", "{job=db}57"},
      {"mem + on(job) req", "{job=api}103 {job=db}57"},  // later right sample wins
      {"req and mem", "{__name__=req,inst=a,job=api}4 {__name__=req,inst=c,job=db}7"},
      {"req unless mem", "{__name__=req,inst=b,job=api}3"},
      {"mem or req", "{__name__=mem,inst=a,job=api}100 {__name__=mem,inst=c,job=db}50 {__name__=req,inst=b,job=api}3"},
  };
  for (auto& c : cases) EXPECT_EQ(vec(c.q), c.want) << c.q;
  EXPECT_EQ(error("req and 1"), "set operators (and/or/unless) require vector operands");
  EXPECT_EQ(error("1 or req"), "set operators (and/or/unless) require vector operands");
  EXPECT_EQ(error("req[1m] + 1"), "binary operators are not defined on range vectors");
  EXPECT_EQ(error("'a' + req[1m]"), "a string literal is not a valid top-level expression");  // lhs first
}

TEST_F(PromqlEval, RangeVectorFunctions) {
  struct Case {
    const char* q;
    const char* want;
  };
  const Case cases[] = {
      {"increase(req{inst='a'}[1m])", "{inst=a,job=api}9"},
      {"rate(req{inst='a'}[1m])", "{inst=a,job=api}0.3"},
      {"irate(req{inst='a'}[1m])", "{inst=a,job=api}0.2"},
      {"delta(req{inst='a'}[1m])", "{inst=a,job=api}-1"},
      {"idelta(req{inst='a'}[1m])", "{inst=a,job=api}2"},
      {"rate(req{inst='b'}[1m])", "{inst=b,job=api}0.06666666667"},
      {"rate(req{inst='c'}[1m])", ""},
      {"deriv(lin[1m])", "{}0.1"},
      {"predict_linear(lin[1m], 0)", "{}3"},
      {"predict_linear(lin[1m], 10)", "{}4"},
      {"sum_over_time(req{inst='a'}[1m])", "{inst=a,job=api}21"},
      {"avg_over_time(req{inst='a'}[1m])", "{inst=a,job=api}5.25"},
      {"min_over_time(req{inst='a'}[1m])", "{inst=a,job=api}2"},
      {"max_over_time(req{inst='a'}[1m])", "{inst=a,job=api}10"},
      {"count_over_time(req{inst='c'}[1m])", "{inst=c,job=db}1"},
      {"last_over_time(req{inst='a'}[1m])", "{__name__=req,inst=a,job=api}4"},
      {"stdvar_over_time(lin[1m])", "{}0.6666666667"},
      {"stddev_over_time(req{inst='c'}[1m])", "{inst=c,job=db}0"},
      {"quantile_over_time(0.5, req{inst='a'}[1m])", "{inst=a,job=api}4.5"},
      {"quantile_over_time(0, req{inst='a'}[1m])", "{inst=a,job=api}2"},
      {"quantile_over_time(1.5, req{inst='a'}[1m])", "{inst=a,job=api}+Inf"},
      {"quantile_over_time(-0.1, req{inst='a'}[1m])", "{inst=a,job=api}-Inf"},
  };
  for (auto& c : cases) EXPECT_EQ(vec(c.q), c.want) << c.q;
}

TEST_F(PromqlEval, InstantVectorFunctions) {
  src_->series.push_back({{{"__name__", "v"}, {"a", "x"}, {"b", "y"}}, {{30 * S, -2.5}}});
  src_->series.push_back({{{"__name__", "w"}}, {{30 * S, NAN}}});
  struct Case {
    const char* q;
    const char* want;
  };
  const Case cases[] = {
      {"abs(v)", "{a=x,b=y}2.5"},
      {"ceil(v)", "{a=x,b=y}-2"},
      {"floor(v)", "{a=x,b=y}-3"},
      {"round(v)", "{a=x,b=y}-2"},
      {"round(-v)", "{a=x,b=y}3"},
      {"round(mem{job='api'} + 7, 5)", "{inst=a,job=api}105"},
      {"round(v, 0)", "{a=x,b=y}-2"},
      {"clamp(v, 5, 1)", ""},
      {"clamp(w, 0, 1)", "{}0"},
      {"clamp_max(w, 3)", "{}3"},
      {"clamp_min(v, 0)", "{a=x,b=y}0"},
      {"scalar(v)", "scalar -2.5"},
      {"scalar(req)", "scalar NaN"},
      {"scalar(nothing)", "scalar NaN"},
      {"label_join(v, 'd', '-', 'a', 'b', 'zz')", "{__name__=v,a=x,b=y,d=x-y-}-2.5"},
      {"label_join(v, 'a', ',')", "{__name__=v,b=y}-2.5"},
      {"label_replace(v, 'd', '$1!', 'a', '(.*)')", "{__name__=v,a=x,b=y,d=x!}-2.5"},
      {"histogram_quantile(0.5, h)", "{}1.25"},
      {"histogram_quantile(0.95, h)", "{}2"},
      {"histogram_quantile(0.2, h)", "{}0.5"},
      {"histogram_quantile(-0.1, h)", "{}-Inf"},
      {"histogram_quantile(1.5, h)", "{}+Inf"},
  };
  for (auto& c : cases) EXPECT_EQ(vec(c.q), c.want) << c.q;

  const Case errors[] = {
      {"time()", "unsupported function 'time' (OV-172 follow-up)"},
      {"sort(req)", "unsupported function 'sort' (OV-172 follow-up)"},
      {"group(req)", "unsupported function 'group' (OV-172 follow-up)"},
      {"Rate(req[5m])", "unsupported function 'Rate' (OV-172 follow-up)"},
      {"SUM(req)", "unsupported function 'SUM' (OV-172 follow-up)"},
      {"abs()", "abs expects exactly one argument"},
      {"clamp_min(req)", "clamp_min expects (vector, scalar)"},
      {"round(req, 1, 2)", "round expects (vector) or (vector, to_nearest)"},
      {"label_join(req, 'a')", "label_join expects (vector, dst, separator, src_label...)"},
      {"label_replace(req, 'a', 'b', 'c')", "label_replace expects (vector, dst, replacement, src, regex)"},
      {"predict_linear(req[1m])", "predict_linear expects (range-vector, t)"},
      {"quantile_over_time(req[1m])", "quantile_over_time expects (phi, range-vector)"},
      {"abs(5)", "abs: expected an instant vector, got a scalar"},
      {"abs(req[5m])", "abs: expected an instant vector, got a range vector"},
      {"rate(req)", "rate: expected a range vector (use metric[<dur>])"},
      {"round(req, req)", "round to_nearest: expected a scalar argument"},
      {"clamp(req, 1, req)", "clamp max: expected a scalar argument"},
      {"label_join(req, dst, ',', 'a')", "label_join dst_label: expected a string literal argument"},
      {"label_join(req[1m], dst, ',', 'a')", "label_join: expected an instant vector, got a range vector"},
      {"label_replace(req, 'd', 'r', 's', '(')", "unbalanced '(' in regex"},
      {"histogram_quantile(req, h)", "histogram_quantile: first arg must be a scalar"},
      {"predict_linear(req[1m], req)", "predict_linear t: expected a scalar argument"},
  };
  for (auto& c : errors) EXPECT_EQ(error(c.q), c.want) << c.q;
}

TEST_F(PromqlEval, HistogramQuantileGroups) {
  auto b = [](std::string le, double v, std::string g = "x") {
    return PromqlSeries{{{"__name__", "h"}, {"le", std::move(le)}, {"g", std::move(g)}}, {{0, v}}};
  };
  src_->series = {b("1", 4, "noinf"), b("1", 0, "zero"), b("+Inf", 0, "zero"), b("Inf", 3, "only"),
                  b("abc", 9, "only"), b("1", 2, "neg"),  b("-Inf", 1, "neg"),  b("inf", 4, "neg")};
  src_->series.push_back({{{"__name__", "h"}, {"g", "nole"}}, {{0, 1}}});
  EXPECT_EQ(vec("histogram_quantile(0.5, h)", 0), "{g=noinf}NaN {g=zero}NaN {g=only}+Inf {g=neg}1");
}

TEST(TsdbSource, LabelsFromIdsAndStoreSelection) {
  struct Case {
    const char* id;
    LabelSet want;
  };
  const Case cases[] = {
      {"cpu", {{"__name__", "cpu"}}},
      {"cpu{host=\"a,b\", dc = west }", {{"__name__", "cpu"}, {"host", "a,b"}, {"dc", "west"}}},
      {"{a=1,a=2,bad, =x}", {{"a", "2"}}},
      {"obs:logs:x", {{"__name__", "obs:logs:x"}}},
  };
  for (auto& c : cases) EXPECT_EQ(labels_from_series_id(c.id), c.want) << c.id;

  ov::util::testing::TempDir tmp("ov-tsdb-src");
  const auto& dir = tmp.path;
  {
    auto store = open_series_store_in_dir(dir.string()).value();
    ASSERT_TRUE(append_batch(store, "up{job=\"api\"}", 1, S, {"v"}, {{10 * S, {1}}, {20 * S, {0}}}).ok());
    ASSERT_TRUE(append_batch(store, "up{job=\"db\"}", 2, S, {"v", "w"}, {{20 * S, {1, 9}}}).ok());
    EvalContext ctx{std::make_shared<TsdbSeriesSource>(store)};
    auto v = eval_promql(ctx, parse_promql("sum by (job) (up)").value(), 20 * S).value();
    ASSERT_EQ(v.vector.size(), 2u);
    EXPECT_EQ(v.vector[0].labels.at("job"), "api");
    EXPECT_EQ(v.vector[0].value, 0);
    EXPECT_EQ(v.vector[1].value, 1);  // first field only
    // The window's upper end is included.
    auto m = eval_promql(ctx, parse_promql("up{job='api'}[10s]").value(), 20 * S).value();
    ASSERT_EQ(m.matrix.size(), 1u);
    EXPECT_EQ(m.matrix[0].points.size(), 1u);
    // Pattern work-bound failures surface as errors, not as empty results.
    auto bad = eval_promql(ctx, parse_promql("up{job=~'(a*)*b'}").value(), 20 * S);
    EXPECT_TRUE(bad.ok());  // short values stay within the bound
  }
}

TEST_F(PromqlEval, RegexWorkBoundSurfaces) {
  src_->series.push_back({{{"__name__", "x"}, {"v", std::string(40, 'a')}}, {{30 * S, 1}}});
  EXPECT_EQ(error("x{v=~'(a*)*b'}"), kRegexWorkError);
}
