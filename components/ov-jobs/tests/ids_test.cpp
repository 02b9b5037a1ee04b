#include "ov/jobs/ids.hpp"

#include <gtest/gtest.h>

namespace ov::jobs {
namespace {

using ov::codec::Json;

TEST(JobIds, FormatIsSixteenLowercaseHexDigits) {
  EXPECT_EQ(format_job_id(1), "job-0000000000000001");
  EXPECT_EQ(format_job_id(0x100), "job-0000000000000100");
  EXPECT_EQ(format_job_id(UINT64_MAX), "job-ffffffffffffffff");
}

TEST(JobIds, ParamsDigest) {
  EXPECT_EQ(compute_params_digest(Json::null()), "f3c0e61b3902f65bece105244304d49d");

  // std::map orders members; build two objects in different insertion orders
  // through the text parser to show the digest does not see the order.
  auto a = ov::codec::parse_json_text(R"({"min_support":0.1,"algorithm":"apriori","min_confidence":0.5})");
  auto b = ov::codec::parse_json_text(R"({"algorithm":"apriori","min_confidence":0.5,"min_support":0.1})");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(compute_params_digest(*a), compute_params_digest(*b));
  EXPECT_NE(compute_params_digest(*a), compute_params_digest(Json::object()));
  // 1 and 1.0 are different JSON texts ("1" and "1.0"), so different digests.
  EXPECT_NE(compute_params_digest(Json::uint(1)), compute_params_digest(Json::number(1.0)));
  EXPECT_EQ(compute_params_digest(Json::number(1e21)), compute_params_digest(*ov::codec::parse_json_text("1e21")));
}

TEST(JobIds, ParamsDigestTextForm) {
  // The hashed text: compact, sorted, shortest floats with the signed exponent.
  struct Case { Json in; const char* text; };
  Case cases[] = {
      {Json::number(1.0), "1.0"},
      {Json::number(0.5), "0.5"},
      {Json::number(0.00001), "0.00001"},
      {Json::number(1e21), "1e+21"},
      {Json::number(1.5e-7), "1.5e-7"},
      {Json::string("a\"\\\b\f\n\r\t\x01" "é"), "\"a\\\"\\\\\\b\\f\\n\\r\\t\\u0001é\""},
  };
  for (auto& c : cases) EXPECT_EQ(ov::codec::to_json_text(c.in, true), c.text);
}

TEST(JobIds, ResultReference) {
  InputSnapshotHandle snap{"g", 7};
  AlgoVersion algo{"f", "a", "p", "c", "e"};
  EXPECT_EQ(compute_result_ref(snap, algo), "result:4c2e889b141356b0a3d6be3d7ee46948");
  // The zero separators keep item boundaries apart.
  AlgoVersion moved{"", "fa", "p", "c", "e"};
  EXPECT_NE(compute_result_ref(snap, moved), compute_result_ref(snap, algo));
  EXPECT_NE(compute_result_ref({"g", 8}, algo), compute_result_ref(snap, algo));
  EXPECT_EQ(compute_result_ref(snap, algo).size(), 39u);
}

}  // namespace
}  // namespace ov::jobs
