// Runs a Debian Python script over JSON input for cross-checks against real
// libraries. A check skips itself when /usr/bin/python3 lacks a module.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <unistd.h>

#include <nlohmann/json.hpp>

namespace ov::compute::testing {

// Modules separated by blanks; looked up without importing them (SciPy and
// scikit-learn take seconds to import).
inline bool python_has(const std::string& modules) {
  const std::string cmd =
      "/usr/bin/python3 -c 'import importlib.util, sys; "
      "sys.exit(0 if all(importlib.util.find_spec(m) for m in sys.argv[1:]) else 1)' " +
      modules + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// The script reads sys.argv[1] (the input) and writes sys.argv[2] (JSON).
// Nothing on failure.
inline std::optional<nlohmann::json> run_python(const std::string& script, const nlohmann::json& input) {
  static int seq = 0;
  const auto dir = std::filesystem::temp_directory_path() /
                   ("ov_compute_py_" + std::to_string(::getpid()) + "_" + std::to_string(seq++));
  std::filesystem::create_directories(dir);
  const auto py = dir / "check.py", in = dir / "in.json", out = dir / "out.json";
  std::ofstream(py) << script;
  std::ofstream(in) << input.dump();
  const std::string cmd = "/usr/bin/python3 " + py.string() + " " + in.string() + " " + out.string();
  std::optional<nlohmann::json> result;
  if (std::system(cmd.c_str()) == 0) {
    std::ifstream f(out);
    result = nlohmann::json::parse(f, nullptr, false);
    if (result->is_discarded()) result.reset();
  }
  std::filesystem::remove_all(dir);
  return result;
}

}  // namespace ov::compute::testing
