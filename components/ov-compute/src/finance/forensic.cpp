#include "ov/compute/finance/forensic.hpp"

#include <cmath>
#include <cstdio>
#include <string>

namespace ov::compute::finance {

namespace {

bool g(double x) { return std::abs(x) > 1e-12; }
double ratio(double num, double den) { return g(den) ? num / den : 0.0; }

std::string fixed(const char* format, double v) {
  char buf[64];
  // -0.0 counts as zero, which takes the "+" sign.
  std::snprintf(buf, sizeof buf, format, v == 0.0 ? 0.0 : v);
  return buf;
}

int piotroski(const YearData& t, const YearData& p) {
  auto roa = [](const YearData& y) { return ratio(y.net_income, y.total_assets); };
  auto cr = [](const YearData& y) { return ratio(y.current_assets, y.current_liabilities); };
  auto gm = [](const YearData& y) { return ratio(y.sales - y.cogs, y.sales); };
  auto ato = [](const YearData& y) { return ratio(y.sales, y.total_assets); };
  const bool tests[] = {t.net_income > 0,      t.cfo > 0,           t.cfo > t.net_income,
                        p.long_term_debt > t.long_term_debt,      roa(t) > roa(p),
                        cr(t) > cr(p),         gm(t) > gm(p),       ato(t) > ato(p),
                        p.shares >= t.shares};
  int f = 0;
  for (bool b : tests) f += b ? 1 : 0;
  return f;
}

}  // namespace

double beneish_m_score(const YearData& t, const YearData& p) {
  const double rt = ratio(t.receivables, t.sales), rp = ratio(p.receivables, p.sales);
  const double dsri = g(rp) ? 0.92 * rt / rp - 4.84 : -4.84;
  // The gross margins test their sales for exactly zero, not against 1e-12.
  const double mp = p.sales != 0 ? (p.sales - p.cogs) / p.sales : 0.0;
  const double mt = t.sales != 0 ? (t.sales - t.cogs) / t.sales : 0.0;
  const double gmi = g(mt) ? 0.528 * mp / mt : 0.0;
  const double qt = g(t.total_assets) ? 1.0 - (t.current_assets + t.ppe_net) / t.total_assets : 1.0;
  const double qp = g(p.total_assets) ? 1.0 - (p.current_assets + p.ppe_net) / p.total_assets : 1.0;
  const double aqi = g(qp) ? 0.404 * qt / qp : 0.0;
  const double sgi = g(p.sales) ? 0.892 * t.sales / p.sales : 0.0;
  const double dp = ratio(p.depreciation, p.depreciation + p.ppe_net);
  const double dt = ratio(t.depreciation, t.depreciation + t.ppe_net);
  const double depi = g(dt) ? 0.115 * dp / dt : 0.0;
  const double st = ratio(t.sga, t.sales), sp = ratio(p.sga, p.sales);
  const double sgai = g(sp) ? 0.172 * st / sp : 0.0;
  const double tata = g(t.total_assets) ? 4.679 * (t.net_income - t.cfo) / t.total_assets : 0.0;
  const double lt = ratio(t.total_liabilities, t.total_assets), lp = ratio(p.total_liabilities, p.total_assets);
  const double lvgi = g(lp) ? 0.327 * lt / lp : 0.0;
  return ((((gmi + dsri) + aqi) + sgi) + depi - sgai) + tata - lvgi;
}

ForensicReport forensic_report(const YearData& t, const YearData& p) {
  ForensicReport out;
  out.m_score = beneish_m_score(t, p);
  const bool assets = g(t.total_assets);
  const double z = (assets ? 1.2 * (t.current_assets - t.current_liabilities) / t.total_assets : 0.0) +
                   (assets ? 1.4 * t.retained_earnings / t.total_assets : 0.0) +
                   (assets ? 3.3 * t.ebit / t.total_assets : 0.0) +
                   (g(t.total_liabilities) ? 0.6 * t.market_cap / t.total_liabilities : 0.0) +
                   (assets ? 1.0 * t.sales / t.total_assets : 0.0);
  out.z_score = z;
  out.f_score = piotroski(t, p);
  out.accruals_ratio = ratio(t.net_income - t.cfo, t.total_assets);
  if (out.m_score > -1.78)
    out.flags.push_back("M-Score " + fixed("%+.2f", out.m_score) + " \u2014 earnings-manipulation risk");
  if (out.z_score < 1.81) out.flags.push_back("Z-Score " + fixed("%.2f", out.z_score) + " \u2014 financial distress zone");
  if (std::abs(out.accruals_ratio) > 0.25)
    out.flags.push_back("Accruals " + fixed("%+.1f", 100.0 * out.accruals_ratio) + "% \u2014 earnings-quality red flag");
  if (out.f_score < 6) out.flags.push_back("F-Score " + std::to_string(out.f_score) + "/9 \u2014 not strengthening");
  out.verdict = out.flags.empty() ? "CLEAN" : "INVESTIGATE";
  return out;
}

}  // namespace ov::compute::finance
