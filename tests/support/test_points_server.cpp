// The server binary for tests that need its test points: the server as
// built, with a handler that arms the points from files (see
// support/test_points.hpp) in the directory OV_TEST_POINTS_DIR names.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "persist/test_points.hpp"
#include "server/runtime/hooks.hpp"
#include "server/runtime/providers.hpp"
#include "server/server_main.hpp"

namespace fs = std::filesystem;
namespace tp = ov::persist::test_points;

namespace {

fs::path g_dir;

// Claims an arming file for this graph by renaming it; false when there is
// none, it names another graph, or another thread claimed it first.
bool claim(const std::string& file, std::string_view graph) {
  const fs::path armed = g_dir / file;
  std::ifstream in(armed, std::ios::binary);
  if (!in) return false;
  std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (want != graph) return false;
  std::error_code ec;
  fs::rename(armed, g_dir / (file + ".claimed"), ec);
  if (ec) return false;
  fs::remove(g_dir / (file + ".claimed"), ec);
  return true;
}

tp::Action on_point(std::string_view point, std::string_view graph) {
  const std::string p(point);
  if (claim(p + ".fail", graph)) return tp::Action::Fail;
  if (!claim(p + ".hold", graph)) return tp::Action::Proceed;
  std::ofstream(g_dir / (p + ".reached")).flush();
  const fs::path go = g_dir / (p + ".go");
  std::error_code ec;
  while (!fs::exists(go, ec)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  fs::remove(go, ec);
  return tp::Action::Proceed;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (const char* d = std::getenv("OV_TEST_POINTS_DIR"); d && *d) {
    g_dir = d;
    tp::install(&on_point);
  }
  ov::server::ServerHooks hooks;
  ov::server::install_builtin_providers(hooks);
  return ov::server::start_runtime(args, hooks);
}
