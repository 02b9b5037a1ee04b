// The temporary directory every test uses: made fresh (mode 0700) under the
// system temp directory, removed with everything in it at scope exit.
#pragma once
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace ov::util::testing {

struct TempDir {
  // `tag` names the directory so that a leftover one shows whose it was.
  explicit TempDir(const std::string& tag = "ov-test") : path(make(tag)) {}
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string str() const { return path.string(); }

  const std::filesystem::path path;

 private:
  static std::filesystem::path make(const std::string& tag) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (tag + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + tmpl);
    return tmpl;
  }
};

}  // namespace ov::util::testing
