// Forensic accounting scores from two years of accounts: Beneish M-score,
// Altman Z-score, Piotroski F-score, the accruals ratio, their warning
// texts and a verdict. A pure function, safe on any thread.
#pragma once

#include "ov/compute/finance/records.hpp"

namespace ov::compute::finance {

struct YearData {
  double sales = 0, cogs = 0, sga = 0, net_income = 0, cfo = 0, receivables = 0, current_assets = 0,
         current_liabilities = 0, ppe_net = 0, depreciation = 0, total_assets = 0, total_liabilities = 0,
         long_term_debt = 0, retained_earnings = 0, ebit = 0, market_cap = 0, shares = 0;
};

// The eight-ratio M-score; every division guarded as the score defines.
double beneish_m_score(const YearData& this_year, const YearData& prior_year);
// Flags in the order M, Z, accruals, F; verdict "INVESTIGATE" when any
// was raised, else "CLEAN".
ForensicReport forensic_report(const YearData& this_year, const YearData& prior_year);

}  // namespace ov::compute::finance
