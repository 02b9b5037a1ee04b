#include "support/test_points.hpp"

#include <fstream>
#include <thread>

namespace ov::testing {

std::string test_points_server_binary() { return OV_TEST_POINTS_SERVER_BINARY; }

void TestPoints::arm(const std::string& file, const std::string& graph) const {
  // Written aside and renamed, so the server never reads half a key.
  const auto tmp = dir_ / (file + ".tmp");
  std::ofstream(tmp, std::ios::binary) << graph;
  std::filesystem::rename(tmp, dir_ / file);
}

void TestPoints::hold(const std::string& point, const std::string& graph) const { arm(point + ".hold", graph); }
void TestPoints::fail(const std::string& point, const std::string& graph) const { arm(point + ".fail", graph); }

bool TestPoints::wait_reached(const std::string& point, std::chrono::milliseconds timeout) const {
  const auto reached = dir_ / (point + ".reached");
  for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
    if (std::filesystem::exists(reached)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

void TestPoints::release(const std::string& point) const {
  std::filesystem::remove(dir_ / (point + ".reached"));
  std::ofstream(dir_ / (point + ".go")).flush();
}

}  // namespace ov::testing
