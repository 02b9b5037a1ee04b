#pragma once
#include "ov/util/testing/temp_dir.hpp"
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace ov::stream::testing {

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void write_file(const std::filesystem::path& p, const std::string& s) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << s;
}

using TempDir = ov::util::testing::TempDir;

// Path of promtool when installed, else empty.
inline std::string promtool_path() {
  for (const char* p : {"/usr/bin/promtool", "/usr/local/bin/promtool"})
    if (std::filesystem::exists(p)) return p;
  return {};
}

// Runs `promtool check metrics` over the text; returns its exit status and output.
inline int promtool_check(const std::string& text, std::string& output) {
  TempDir dir;
  auto in = dir.path / "metrics.prom";
  auto out = dir.path / "out.txt";
  write_file(in, text);
  std::string cmd = promtool_path() + " check metrics < '" + in.string() + "' > '" + out.string() + "' 2>&1";
  int rc = std::system(cmd.c_str());
  output = read_file(out);
  return rc;
}

}  // namespace ov::stream::testing
