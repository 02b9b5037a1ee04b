// The test points (src/persist/test_points.hpp) of a server binary built
// for tests (orvane_server_test_points), armed through files in the
// directory that its OV_TEST_POINTS_DIR names:
//   <point>.hold  holding a graph key: the first thread to reach the point
//                 for that graph creates <point>.reached and waits until
//                 <point>.go exists, then goes on;
//   <point>.fail  holding a graph key: the first reach of the point for
//                 that graph fails.
// Each file arms its point once; a thread claims it by renaming it, so two
// threads never take the same arming.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace ov::testing {

// The test server binary of this build.
std::string test_points_server_binary();

class TestPoints {
 public:
  explicit TestPoints(std::filesystem::path dir) : dir_(std::move(dir)) {}
  const std::filesystem::path& dir() const { return dir_; }

  void hold(const std::string& point, const std::string& graph) const;
  void fail(const std::string& point, const std::string& graph) const;
  // True once a thread holds at the point; false when the time runs out.
  bool wait_reached(const std::string& point, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  void release(const std::string& point) const;

 private:
  void arm(const std::string& file, const std::string& graph) const;
  std::filesystem::path dir_;
};

}  // namespace ov::testing
