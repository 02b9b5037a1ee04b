// PromQL evaluation: selectors, unary minus, range queries, aggregations,
// binary operators and the function library.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <unordered_set>

#include "ov/tsdb/promql.hpp"
#include "ov/util/float_text.hpp"

namespace ov::tsdb {

namespace {

using V = PromqlValue;
using E = PromqlExpr;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return b > 0 ? INT64_MIN : INT64_MAX;
  return r;
}

void drop_name(LabelSet& l) { l.erase("__name__"); }

void drop_metric_name(PromqlVector& v) {
  for (auto& s : v) drop_name(s.labels);
}

Result<PromqlVector> expect_instant_vector(V v, std::string_view name) {
  if (v.kind == V::Kind::Scalar) return Error(std::string(name) + ": expected an instant vector, got a scalar");
  if (v.kind == V::Kind::Matrix) return Error(std::string(name) + ": expected an instant vector, got a range vector");
  return std::move(v.vector);
}

Result<PromqlMatrix> expect_range_vector(V v, std::string_view name) {
  if (v.kind != V::Kind::Matrix) return Error(std::string(name) + ": expected a range vector (use metric[<dur>])");
  return std::move(v.matrix);
}

Result<std::string> expect_string_arg(const E& e, std::string_view label) {
  if (e.kind != E::Kind::StringLiteral) return Error(std::string(label) + ": expected a string literal argument");
  return e.text;
}

// NaN-aware orders: NaN values sit after every number.
bool less_nan_last(double a, double b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

double quantile_of(std::vector<double> vals, double phi) {
  if (std::isnan(phi)) return kNaN;
  if (phi < 0) return -kInf;
  if (phi > 1) return kInf;
  std::stable_sort(vals.begin(), vals.end(), less_nan_last);
  const double rank = phi * static_cast<double>(vals.size() - 1);
  const double lo = std::floor(rank), hi = std::ceil(rank), w = rank - lo;
  return w * vals[static_cast<std::size_t>(hi)] + (1 - w) * vals[static_cast<std::size_t>(lo)];
}

// ------------------------------------------------------------ binary

bool is_comparison(BinOp op) { return op >= BinOp::Eq && op <= BinOp::Le; }
bool is_set(BinOp op) { return op == BinOp::And || op == BinOp::Or || op == BinOp::Unless; }

double arith(BinOp op, double l, double r) {
  switch (op) {
    case BinOp::Add: return l + r;
    case BinOp::Sub: return l - r;
    case BinOp::Mul: return l * r;
    case BinOp::Div: return l / r;
    case BinOp::Mod: return std::fmod(l, r);
    case BinOp::Pow: return std::pow(l, r);
    default: return kNaN;
  }
}

bool compare(BinOp op, double l, double r) {
  switch (op) {
    case BinOp::Eq: return l == r;
    case BinOp::Ne: return l != r;
    case BinOp::Gt: return l > r;
    case BinOp::Lt: return l < r;
    case BinOp::Ge: return l >= r;
    case BinOp::Le: return l <= r;
    default: return false;
  }
}

LabelSet matching_labels(const LabelSet& l, const std::optional<VectorMatching>& m) {
  LabelSet out;
  if (!m) {
    out = l;
    drop_name(out);
  } else if (m->on) {
    for (const auto& n : m->labels)
      if (auto it = l.find(n); it != l.end()) out[n] = it->second;
  } else {
    out = l;
    drop_name(out);
    for (const auto& n : m->labels) out.erase(n);
  }
  return out;
}

PromqlVector binary_vector_scalar(BinOp op, PromqlVector v, double scalar, bool return_bool, bool scalar_left) {
  PromqlVector out;
  out.reserve(v.size());
  for (auto& s : v) {
    double l = scalar_left ? scalar : s.value, r = scalar_left ? s.value : scalar;
    if (!is_comparison(op)) {
      drop_name(s.labels);
      s.value = arith(op, l, r);
      out.push_back(std::move(s));
    } else if (!return_bool) {
      if (compare(op, l, r)) out.push_back(std::move(s));
    } else {
      drop_name(s.labels);
      s.value = compare(op, l, r) ? 1 : 0;
      out.push_back(std::move(s));
    }
  }
  return out;
}

PromqlVector binary_vector_vector(BinOp op, PromqlVector lv, PromqlVector rv, bool return_bool,
                                  const std::optional<VectorMatching>& m) {
  PromqlVector out;
  if (is_set(op)) {
    std::unordered_set<std::string> rkeys;
    for (const auto& s : rv) rkeys.insert(series_signature(matching_labels(s.labels, m)));
    if (op == BinOp::Or) {
      std::unordered_set<std::string> lkeys;
      for (auto& s : lv) {
        lkeys.insert(series_signature(matching_labels(s.labels, m)));
        out.push_back(std::move(s));
      }
      for (auto& s : rv)
        if (!lkeys.count(series_signature(matching_labels(s.labels, m)))) out.push_back(std::move(s));
      return out;
    }
    for (auto& s : lv) {
      bool in = rkeys.count(series_signature(matching_labels(s.labels, m))) > 0;
      if ((op == BinOp::And) == in) out.push_back(std::move(s));
    }
    return out;
  }
  std::map<std::string, double> right;
  for (const auto& s : rv) right[series_signature(matching_labels(s.labels, m))] = s.value;  // last one wins
  for (const auto& s : lv) {
    LabelSet ml = matching_labels(s.labels, m);
    auto it = right.find(series_signature(ml));
    if (it == right.end()) continue;
    double l = s.value, r = it->second;
    if (!is_comparison(op)) out.push_back({std::move(ml), arith(op, l, r)});
    else if (!return_bool) {
      if (compare(op, l, r)) out.push_back({std::move(ml), l});
    } else {
      out.push_back({std::move(ml), compare(op, l, r) ? 1.0 : 0.0});
    }
  }
  return out;
}

Result<V> eval_binary(const EvalContext& ctx, const E& e, std::int64_t t) {
  OV_ASSIGN_OR_RETURN(V l, eval_promql(ctx, *e.lhs, t));
  OV_ASSIGN_OR_RETURN(V r, eval_promql(ctx, *e.rhs, t));
  if (l.kind == V::Kind::Matrix || r.kind == V::Kind::Matrix)
    return Error("binary operators are not defined on range vectors");
  if ((l.kind == V::Kind::Scalar || r.kind == V::Kind::Scalar) && is_set(e.op))
    return Error("set operators (and/or/unless) require vector operands");
  if (l.kind == V::Kind::Scalar && r.kind == V::Kind::Scalar) {
    if (is_comparison(e.op)) return V::of_scalar(compare(e.op, l.scalar, r.scalar) ? 1 : 0);
    return V::of_scalar(arith(e.op, l.scalar, r.scalar));
  }
  if (l.kind == V::Kind::Vector && r.kind == V::Kind::Scalar)
    return V::of_vector(binary_vector_scalar(e.op, std::move(l.vector), r.scalar, e.return_bool, false));
  if (l.kind == V::Kind::Scalar)
    return V::of_vector(binary_vector_scalar(e.op, std::move(r.vector), l.scalar, e.return_bool, true));
  return V::of_vector(binary_vector_vector(e.op, std::move(l.vector), std::move(r.vector), e.return_bool, e.matching));
}

// ------------------------------------------------------------ aggregation

struct Group {
  LabelSet labels;
  std::vector<const PromqlSample*> members;
};

std::vector<Group> group_samples(const PromqlVector& v, bool by, const std::vector<std::string>& grouping) {
  std::vector<Group> groups;
  std::map<std::string, std::size_t> index;
  for (const auto& s : v) {
    LabelSet gl;
    if (by) {
      for (const auto& n : grouping)
        if (n != "__name__")
          if (auto it = s.labels.find(n); it != s.labels.end()) gl[n] = it->second;
    } else {
      gl = s.labels;
      drop_name(gl);
      for (const auto& n : grouping) gl.erase(n);
    }
    std::string sig = series_signature(gl);
    auto [it, fresh] = index.emplace(sig, groups.size());
    if (fresh) groups.push_back({std::move(gl), {}});
    groups[it->second].members.push_back(&s);
  }
  return groups;
}

PromqlVector aggregate_simple(AggOp op, const PromqlVector& v, bool by, const std::vector<std::string>& grouping) {
  PromqlVector out;
  for (auto& g : group_samples(v, by, grouping)) {
    const double n = static_cast<double>(g.members.size());
    double sum = 0;
    for (auto* s : g.members) sum += s->value;
    double r = 0;
    switch (op) {
      case AggOp::Sum: r = sum; break;
      case AggOp::Avg: r = sum / n; break;
      case AggOp::Count: r = n; break;
      case AggOp::Min:
        r = kInf;
        for (auto* s : g.members)
          if (!std::isnan(s->value) && s->value < r) r = s->value;
        break;
      case AggOp::Max:
        r = -kInf;
        for (auto* s : g.members)
          if (!std::isnan(s->value) && s->value > r) r = s->value;
        break;
      case AggOp::Stdvar:
      case AggOp::Stddev: {
        double mean = sum / n, q = 0;
        for (auto* s : g.members) q += (s->value - mean) * (s->value - mean);
        r = q / n;
        if (op == AggOp::Stddev) r = std::sqrt(r);
        break;
      }
      default: break;
    }
    out.push_back({std::move(g.labels), r});
  }
  return out;
}

PromqlVector aggregate_topk(bool top, double k, const PromqlVector& v, bool by,
                            const std::vector<std::string>& grouping) {
  std::size_t keep = 0;
  if (!(std::isnan(k) || k < 0)) keep = k >= 1e18 ? SIZE_MAX : static_cast<std::size_t>(std::trunc(k));
  PromqlVector out;
  for (auto& g : group_samples(v, by, grouping)) {
    std::vector<std::pair<const PromqlSample*, std::string>> ms;
    for (auto* s : g.members) ms.emplace_back(s, series_signature(s->labels));
    std::stable_sort(ms.begin(), ms.end(), [&](const auto& a, const auto& b) {
      double x = a.first->value, y = b.first->value;
      bool xn = std::isnan(x), yn = std::isnan(y);
      if (xn != yn) return yn;  // NaN last
      if (!xn) {
        if (top ? x > y : x < y) return true;
        if (top ? y > x : y < x) return false;
      }
      return a.second < b.second;
    });
    for (std::size_t i = 0; i < ms.size() && i < keep; ++i) out.push_back(*ms[i].first);
  }
  return out;
}

std::string format_value_text(double v) { return format_count_value(v); }

Result<V> eval_aggregate(const EvalContext& ctx, const E& e, std::int64_t t) {
  OV_ASSIGN_OR_RETURN(V operand, eval_promql(ctx, *e.expr, t));
  OV_ASSIGN_OR_RETURN(PromqlVector v, expect_instant_vector(std::move(operand), "aggregation operand"));
  switch (e.agg) {
    case AggOp::Topk:
    case AggOp::Bottomk: {
      if (!e.param) return Error("topk/bottomk require a scalar `k` parameter");
      OV_ASSIGN_OR_RETURN(double k, eval_scalar_arg(ctx, *e.param, t, "topk/bottomk k"));
      return V::of_vector(aggregate_topk(e.agg == AggOp::Topk, k, v, e.by, e.grouping));
    }
    case AggOp::Quantile: {
      if (!e.param) return Error("quantile requires a scalar `phi` parameter");
      OV_ASSIGN_OR_RETURN(double phi, eval_scalar_arg(ctx, *e.param, t, "quantile phi"));
      PromqlVector out;
      for (auto& g : group_samples(v, e.by, e.grouping)) {
        std::vector<double> vals;
        for (auto* s : g.members) vals.push_back(s->value);
        out.push_back({std::move(g.labels), quantile_of(std::move(vals), phi)});
      }
      return V::of_vector(std::move(out));
    }
    case AggOp::CountValues: {
      if (!e.param || e.param->kind != E::Kind::StringLiteral)
        return Error("count_values expects a string label name as its first argument");
      const std::string& label = e.param->text;
      PromqlVector out;
      for (auto& g : group_samples(v, e.by, e.grouping)) {
        std::map<std::string, double> counts;
        for (auto* s : g.members) counts[format_value_text(s->value)] += 1;
        for (auto& [text, n] : counts) {
          LabelSet l = g.labels;
          l[label] = text;
          out.push_back({std::move(l), n});
        }
      }
      return V::of_vector(std::move(out));
    }
    default: return V::of_vector(aggregate_simple(e.agg, v, e.by, e.grouping));
  }
}

// ------------------------------------------------------------ range-vector functions

double inc(double p, double c) { return p <= c ? c - p : c; }

struct LineFit {
  double slope, intercept;
};
LineFit fit(const PromqlSeries& s, std::int64_t te) {
  double n = static_cast<double>(s.points.size()), sx = 0, sy = 0, sxy = 0, sxx = 0;
  for (auto& [ts, y] : s.points) {
    double x = static_cast<double>(sat_sub(ts, te)) / 1e9;
    sx += x;
    sy += y;
    sxy += x * y;
    sxx += x * x;
  }
  double den = sxx - sx * sx / n;
  double slope = den != 0 ? (sxy - sx * sy / n) / den : 0;  // a NaN den divides too
  return {slope, sy / n - sx * slope / n};
}

PromqlVector range_function(const std::string& name, const PromqlMatrix& m, std::int64_t te, double param) {
  PromqlVector out;
  for (const auto& s : m) {
    const auto& p = s.points;
    const std::size_t n = p.size();
    std::optional<double> r;
    if (name == "rate" || name == "irate" || name == "increase") {
      if (n < 2) continue;
      double S = 0;
      for (std::size_t i = 1; i < n; ++i) S += inc(p[i - 1].second, p[i].second);
      if (name == "increase") r = S;
      else if (name == "rate") {
        double span = static_cast<double>(sat_sub(p[n - 1].first, p[0].first)) / 1e9;
        if (span > 0) r = S / span;
      } else {
        double span = static_cast<double>(sat_sub(p[n - 1].first, p[n - 2].first)) / 1e9;
        if (span > 0) r = inc(p[n - 2].second, p[n - 1].second) / span;
      }
    } else if (name == "delta" || name == "idelta" || name == "deriv" || name == "predict_linear") {
      if (n < 2) continue;
      if (name == "delta") r = p[n - 1].second - p[0].second;
      else if (name == "idelta") r = p[n - 1].second - p[n - 2].second;
      else {
        LineFit f = fit(s, te);
        r = name == "deriv" ? f.slope : f.slope * param + f.intercept;
      }
    } else if (name == "quantile_over_time") {
      std::vector<double> vals;
      for (auto& pt : p) vals.push_back(pt.second);
      r = quantile_of(std::move(vals), param);
    } else {  // *_over_time
      double sum = -0.0;
      for (auto& pt : p) sum += pt.second;
      const double dn = static_cast<double>(n);
      if (name == "sum_over_time") r = sum;
      else if (name == "avg_over_time") r = sum / dn;
      else if (name == "count_over_time") r = dn;
      else if (name == "last_over_time") r = p[n - 1].second;
      else if (name == "min_over_time") {
        double v = kInf;
        for (auto& pt : p)
          if (!std::isnan(pt.second) && pt.second < v) v = pt.second;
        r = v;
      } else if (name == "max_over_time") {
        double v = -kInf;
        for (auto& pt : p)
          if (!std::isnan(pt.second) && pt.second > v) v = pt.second;
        r = v;
      } else {
        double mean = sum / dn, q = 0;
        for (auto& pt : p) q += (pt.second - mean) * (pt.second - mean);
        r = name == "stdvar_over_time" ? q / dn : std::sqrt(q / dn);
      }
    }
    if (!r) continue;
    LabelSet l = s.labels;
    if (name != "last_over_time") drop_name(l);
    out.push_back({std::move(l), *r});
  }
  return out;
}

// ------------------------------------------------------------ histogram_quantile

std::optional<double> parse_le(const std::string& s) {
  if (s == "+Inf" || s == "Inf" || s == "inf") return kInf;
  std::string_view b = s;
  bool neg = false;
  if (!b.empty() && (b[0] == '+' || b[0] == '-')) {
    neg = b[0] == '-';
    b.remove_prefix(1);
  }
  std::string low(b);
  for (char& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (low == "inf" || low == "infinity") return neg ? -kInf : kInf;
  if (low == "nan") return kNaN;
  // digits [. digits] | . digits, then [e [+-] digits]
  std::size_t i = 0, mant = 0;
  while (i < b.size() && std::isdigit(static_cast<unsigned char>(b[i]))) ++i, ++mant;
  if (i < b.size() && b[i] == '.') {
    ++i;
    while (i < b.size() && std::isdigit(static_cast<unsigned char>(b[i]))) ++i, ++mant;
  }
  if (mant == 0) return std::nullopt;
  if (i < b.size() && (b[i] == 'e' || b[i] == 'E')) {
    ++i;
    if (i < b.size() && (b[i] == '+' || b[i] == '-')) ++i;
    std::size_t ed = 0;
    while (i < b.size() && std::isdigit(static_cast<unsigned char>(b[i]))) ++i, ++ed;
    if (ed == 0) return std::nullopt;
  }
  if (i != b.size()) return std::nullopt;
  double v = std::strtod(std::string(b).c_str(), nullptr);
  return neg ? -v : v;
}

PromqlVector histogram_quantile(double phi, const PromqlVector& v) {
  struct HGroup {
    LabelSet labels;
    std::vector<std::pair<double, double>> buckets;
  };
  std::vector<HGroup> groups;
  std::map<std::string, std::size_t> index;
  for (const auto& s : v) {
    auto it = s.labels.find("le");
    if (it == s.labels.end()) continue;
    auto bound = parse_le(it->second);
    if (!bound) continue;
    LabelSet gl = s.labels;
    gl.erase("le");
    drop_name(gl);
    auto [gi, fresh] = index.emplace(series_signature(gl), groups.size());
    if (fresh) groups.push_back({std::move(gl), {}});
    groups[gi->second].buckets.emplace_back(*bound, s.value);
  }
  PromqlVector out;
  for (auto& g : groups) {
    auto& b = g.buckets;
    std::stable_sort(b.begin(), b.end(), [](const auto& x, const auto& y) { return less_nan_last(x.first, y.first); });
    double r;
    if (phi < 0) r = -kInf;
    else if (phi > 1) r = kInf;
    else if (!std::isinf(b.back().first) || b.back().second == 0) r = kNaN;
    else {
      double rank = phi * b.back().second;
      std::size_t chosen = b.size();
      for (std::size_t i = 0; i < b.size(); ++i)
        if (!(b[i].second < rank)) {  // NaN counts as at least
          chosen = i;
          break;
        }
      if (chosen == b.size()) r = b.back().first;
      else if (chosen == b.size() - 1) r = b.size() >= 2 ? b[b.size() - 2].first : kInf;
      else {
        double upper = b[chosen].first, count = b[chosen].second;
        double lower = chosen == 0 ? 0 : b[chosen - 1].first, below = chosen == 0 ? 0 : b[chosen - 1].second;
        if (count - below <= 0) r = upper;
        else {
          if (std::isinf(lower)) lower = 0;
          r = lower + (upper - lower) * (rank - below) / (count - below);
        }
      }
    }
    out.push_back({std::move(g.labels), r});
  }
  return out;
}

}  // namespace

// ------------------------------------------------------------ public

std::string series_signature(const LabelSet& labels) {
  std::string out;
  for (const auto& [n, v] : labels) {
    out += n;
    out.push_back('\x01');
    out += v;
    out.push_back('\x02');
  }
  return out;
}

std::string format_count_value(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  auto fd = ov::util::shortest_digits(v);
  std::string out = fd.negative ? "-" : "";
  const std::string& d = fd.digits;
  int e = fd.exponent;
  if (e <= 0) out += "0." + std::string(static_cast<std::size_t>(-e), '0') + d;
  else if (static_cast<std::size_t>(e) >= d.size()) out += d + std::string(static_cast<std::size_t>(e) - d.size(), '0');
  else out += d.substr(0, static_cast<std::size_t>(e)) + "." + d.substr(static_cast<std::size_t>(e));
  return out;
}

Result<double> eval_scalar_arg(const EvalContext& ctx, const PromqlExpr& expr, std::int64_t t,
                               std::string_view label) {
  OV_ASSIGN_OR_RETURN(V v, eval_promql(ctx, expr, t));
  if (v.kind != V::Kind::Scalar) return Error(std::string(label) + ": expected a scalar argument");
  return v.scalar;
}

Result<PromqlValue> eval_promql(const EvalContext& ctx, const PromqlExpr& e, std::int64_t t) {
  switch (e.kind) {
    case E::Kind::NumberLiteral: return V::of_scalar(e.number);
    case E::Kind::StringLiteral: return Error("a string literal is not a valid top-level expression");
    case E::Kind::VectorSelector: {
      if (!ctx.source) return V::of_vector({});
      const std::int64_t s = sat_sub(t, e.offset_ns);
      OV_ASSIGN_OR_RETURN(PromqlMatrix m, ctx.source->select(e.matchers, sat_sub(s, ctx.lookback_ns), s));
      PromqlVector out;
      for (auto& series : m) {
        for (auto it = series.points.rbegin(); it != series.points.rend(); ++it)
          if (it->first <= s) {
            out.push_back({std::move(series.labels), it->second});
            break;
          }
      }
      return V::of_vector(std::move(out));
    }
    case E::Kind::MatrixSelector: {
      if (!ctx.source) return V::of_matrix({});
      const std::int64_t s = sat_sub(t, e.offset_ns), lo = sat_sub(s, e.range_ns);
      OV_ASSIGN_OR_RETURN(PromqlMatrix m, ctx.source->select(e.matchers, lo, s));
      PromqlMatrix out;
      for (auto& series : m) {
        PromqlSeries kept{std::move(series.labels), {}};
        for (auto& p : series.points)
          if (p.first > lo && p.first <= s) kept.points.push_back(p);
        if (!kept.points.empty()) out.push_back(std::move(kept));
      }
      return V::of_matrix(std::move(out));
    }
    case E::Kind::Call: return eval_promql_call(ctx, e.text, e.args, t);
    case E::Kind::Aggregate: return eval_aggregate(ctx, e, t);
    case E::Kind::Binary: return eval_binary(ctx, e, t);
    case E::Kind::Neg: {
      OV_ASSIGN_OR_RETURN(V v, eval_promql(ctx, *e.expr, t));
      if (v.kind == V::Kind::Scalar) return V::of_scalar(-v.scalar);
      if (v.kind == V::Kind::Matrix) return Error("unary '-' not defined on a range vector");
      for (auto& s : v.vector) s.value = -s.value;
      return v;
    }
  }
  return Error("unknown expression");
}

Result<PromqlMatrix> eval_promql_range(const EvalContext& ctx, const PromqlExpr& expr, std::int64_t start,
                                       std::int64_t end, std::int64_t step) {
  if (step <= 0) return Error("step must be positive");
  if (end < start) return Error("end must be >= start");
  PromqlMatrix out;
  std::map<std::string, std::size_t> index;
  auto add = [&](const LabelSet& l, std::int64_t t, double v) {
    auto [it, fresh] = index.emplace(series_signature(l), out.size());
    if (fresh) out.push_back({l, {}});
    out[it->second].points.emplace_back(t, v);
  };
  std::int64_t t = start;
  for (;;) {
    OV_ASSIGN_OR_RETURN(V v, eval_promql(ctx, expr, t));
    if (v.kind == V::Kind::Scalar) add({}, t, v.scalar);
    else if (v.kind == V::Kind::Vector)
      for (auto& s : v.vector) add(s.labels, t, s.value);
    else return Error("a range vector cannot be range-queried directly; wrap it in a function like rate()");
    if (t == end) break;
    std::int64_t next;
    if (__builtin_add_overflow(t, step, &next) || next > end) next = end;
    t = next;
  }
  return out;
}

Result<PromqlValue> eval_promql_call(const EvalContext& ctx, const std::string& name,
                                     const std::vector<PromqlExpr>& args, std::int64_t t) {
  const std::size_t n = args.size();
  auto arity = [&](bool ok, const std::string& msg) -> Status {
    if (!ok) return Error(msg);
    return {};
  };
  auto instant = [&](std::size_t i, std::string_view label) -> Result<PromqlVector> {
    OV_ASSIGN_OR_RETURN(V v, eval_promql(ctx, args[i], t));
    return expect_instant_vector(std::move(v), label);
  };
  auto range = [&](std::size_t i) -> Result<PromqlMatrix> {
    OV_ASSIGN_OR_RETURN(V v, eval_promql(ctx, args[i], t));
    return expect_range_vector(std::move(v), name);
  };
  const std::string one = name + " expects exactly one argument";

  if (name == "abs" || name == "ceil" || name == "floor") {
    OV_TRY(arity(n == 1, one));
    OV_ASSIGN_OR_RETURN(PromqlVector v, instant(0, name));
    drop_metric_name(v);
    for (auto& s : v) s.value = name == "abs" ? std::fabs(s.value) : name == "ceil" ? std::ceil(s.value) : std::floor(s.value);
    return V::of_vector(std::move(v));
  }
  if (name == "round") {
    OV_TRY(arity(n == 1 || n == 2, "round expects (vector) or (vector, to_nearest)"));
    OV_ASSIGN_OR_RETURN(PromqlVector v, instant(0, "round"));
    double to = 1;
    if (n == 2) {
      OV_ASSIGN_OR_RETURN(to, eval_scalar_arg(ctx, args[1], t, "round to_nearest"));
    }
    double inv = to == 0 ? 1 : 1 / to;
    drop_metric_name(v);
    for (auto& s : v) s.value = std::floor(s.value * inv + 0.5) / inv;
    return V::of_vector(std::move(v));
  }
  auto nan_max = [](double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::max(a, b); };
  auto nan_min = [](double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::min(a, b); };
  if (name == "clamp") {
    OV_TRY(arity(n == 3, "clamp expects (vector, min, max)"));
    OV_ASSIGN_OR_RETURN(PromqlVector v, instant(0, "clamp"));
    OV_ASSIGN_OR_RETURN(double lo, eval_scalar_arg(ctx, args[1], t, "clamp min"));
    OV_ASSIGN_OR_RETURN(double hi, eval_scalar_arg(ctx, args[2], t, "clamp max"));
    if (lo > hi) return V::of_vector({});
    drop_metric_name(v);
    for (auto& s : v) s.value = nan_min(nan_max(s.value, lo), hi);
    return V::of_vector(std::move(v));
  }
  if (name == "clamp_min" || name == "clamp_max") {
    OV_TRY(arity(n == 2, name + " expects (vector, scalar)"));
    OV_ASSIGN_OR_RETURN(PromqlVector v, instant(0, name));
    OV_ASSIGN_OR_RETURN(double b, eval_scalar_arg(ctx, args[1], t, name));
    drop_metric_name(v);
    for (auto& s : v) s.value = name == "clamp_min" ? nan_max(s.value, b) : nan_min(s.value, b);
    return V::of_vector(std::move(v));
  }
  if (name == "scalar") {
    OV_TRY(arity(n == 1, one));
    OV_ASSIGN_OR_RETURN(PromqlVector v, instant(0, "scalar"));
    return V::of_scalar(v.size() == 1 ? v[0].value : kNaN);
  }
  if (name == "histogram_quantile") {
    OV_TRY(arity(n == 2, "histogram_quantile expects (phi, vector)"));
    OV_ASSIGN_OR_RETURN(V phi, eval_promql(ctx, args[0], t));
    if (phi.kind != V::Kind::Scalar) return Error("histogram_quantile: first arg must be a scalar");
    OV_ASSIGN_OR_RETURN(PromqlVector v, instant(1, "histogram_quantile"));
    return V::of_vector(histogram_quantile(phi.scalar, v));
  }
  if (name == "label_join") {
    OV_TRY(arity(n >= 3, "label_join expects (vector, dst, separator, src_label...)"));
    OV_ASSIGN_OR_RETURN(PromqlVector v, instant(0, "label_join"));
    OV_ASSIGN_OR_RETURN(std::string dst, expect_string_arg(args[1], "label_join dst_label"));
    OV_ASSIGN_OR_RETURN(std::string sep, expect_string_arg(args[2], "label_join separator"));
    std::vector<std::string> srcs;
    for (std::size_t i = 3; i < n; ++i) {
      OV_ASSIGN_OR_RETURN(std::string s, expect_string_arg(args[i], "label_join src_label"));
      srcs.push_back(std::move(s));
    }
    for (auto& s : v) {
      std::string joined;
      for (std::size_t i = 0; i < srcs.size(); ++i) {
        if (i) joined += sep;
        if (auto it = s.labels.find(srcs[i]); it != s.labels.end()) joined += it->second;
      }
      if (joined.empty()) s.labels.erase(dst);
      else s.labels[dst] = std::move(joined);
    }
    return V::of_vector(std::move(v));
  }
  if (name == "label_replace") {
    OV_TRY(arity(n == 5, "label_replace expects (vector, dst, replacement, src, regex)"));
    OV_ASSIGN_OR_RETURN(PromqlVector v, instant(0, "label_replace"));
    OV_ASSIGN_OR_RETURN(std::string dst, expect_string_arg(args[1], "label_replace dst_label"));
    OV_ASSIGN_OR_RETURN(std::string repl, expect_string_arg(args[2], "label_replace replacement"));
    OV_ASSIGN_OR_RETURN(std::string src, expect_string_arg(args[3], "label_replace src_label"));
    OV_ASSIGN_OR_RETURN(std::string re, expect_string_arg(args[4], "label_replace regex"));
    OV_ASSIGN_OR_RETURN(PromqlVector r, apply_label_replace(std::move(v), dst, repl, src, re));
    return V::of_vector(std::move(r));
  }
  static const char* const single_range[] = {"rate", "irate", "increase", "delta", "idelta", "deriv",
                                             "sum_over_time", "avg_over_time", "min_over_time", "max_over_time",
                                             "count_over_time", "last_over_time", "stddev_over_time",
                                             "stdvar_over_time"};
  for (const char* f : single_range)
    if (name == f) {
      OV_TRY(arity(n == 1, one));
      OV_ASSIGN_OR_RETURN(PromqlMatrix m, range(0));
      return V::of_vector(range_function(name, m, t, 0));
    }
  if (name == "predict_linear") {
    OV_TRY(arity(n == 2, "predict_linear expects (range-vector, t)"));
    OV_ASSIGN_OR_RETURN(PromqlMatrix m, range(0));
    OV_ASSIGN_OR_RETURN(double dt, eval_scalar_arg(ctx, args[1], t, "predict_linear t"));
    return V::of_vector(range_function(name, m, t, dt));
  }
  if (name == "quantile_over_time") {
    OV_TRY(arity(n == 2, "quantile_over_time expects (phi, range-vector)"));
    OV_ASSIGN_OR_RETURN(double phi, eval_scalar_arg(ctx, args[0], t, "quantile_over_time phi"));
    OV_ASSIGN_OR_RETURN(PromqlMatrix m, range(1));
    return V::of_vector(range_function(name, m, t, phi));
  }
  return Error("unsupported function '" + name + "' (OV-172 follow-up)");
}

}  // namespace ov::tsdb
