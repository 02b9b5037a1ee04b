// Test modules are written in the text format and assembled with wabt's
// wat2wasm (path fixed at configure time), so each case shows its source.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ov/util/testing/temp_dir.hpp"

namespace ov::wasm::fixture {

// Assembles `text` with wat2wasm's default features (those the engine
// accepts, plus SIMD); `flags` go to wat2wasm as they are (e.g. "--no-check"
// for modules our validator must refuse, "--enable-threads"). Throws with wat2wasm's message.
inline std::vector<std::uint8_t> wat(std::string_view text, std::string_view flags = "") {
  static const ov::util::testing::TempDir dir("ov-wasm-test");
  static int seq = 0;
  std::string base = dir.str() + "/m" + std::to_string(seq++);
  {
    std::ofstream f(base + ".wat", std::ios::binary);
    f << text;
  }
  std::string cmd = std::string(OV_WAT2WASM) + " " + std::string(flags) + " " + base + ".wat -o " +
                    base + ".wasm 2> " + base + ".err";
  if (std::system(cmd.c_str()) != 0) {
    std::ifstream e(base + ".err");
    throw std::runtime_error("wat2wasm failed: " + std::string(std::istreambuf_iterator<char>(e), {}));
  }
  std::ifstream in(base + ".wasm", std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove((base + ".wat").c_str());
  std::remove((base + ".wasm").c_str());
  std::remove((base + ".err").c_str());
  return bytes;
}

}  // namespace ov::wasm::fixture
