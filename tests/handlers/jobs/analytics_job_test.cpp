// The analytics job store belongs to one server: two servers in one process,
// each with its own persistence directory, open a store in their own.
#include <gtest/gtest.h>

#include <filesystem>

#include "ov/util/testing/temp_dir.hpp"
#include "server/handlers/jobs/analytics_job.hpp"

namespace {

namespace fs = std::filesystem;
namespace m = ov::method;
using ov::server::ServerState;

ov::server::StateHandle state_over(const fs::path& dir) {
  ServerState s;
  s.persist_dir = dir.string();
  return ov::server::make_state_handle(std::move(s));
}

TEST(AnalyticsJobStore, EachServerOpensItsOwnStore) {
  ov::util::testing::TempDir a{"ov-jobs-a"}, b{"ov-jobs-b"};
  auto first = state_over(a.path), second = state_over(b.path);
  const m::AnalyticsJobParams status{.op = m::JobOp::make_Status({.job_id = "none"})};
  for (const auto& state : {first, second}) (void)ov::server::jobs::handle_analytics_job(status, state, 1, std::nullopt);
  EXPECT_FALSE(fs::is_empty(a.path));
  EXPECT_FALSE(fs::is_empty(b.path));
}

}  // namespace
