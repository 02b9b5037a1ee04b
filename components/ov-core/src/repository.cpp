// Repository indexing: file nodes for source files and class / function
// nodes found by simple line patterns. The walk stays inside the base
// directory: symbolic links are resolved and those leading out are skipped,
// and each real directory is entered once, so link cycles end.
#include <filesystem>
#include <fstream>
#include <unordered_set>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "ov/codec/json.hpp"
#include "ov/core/graph.hpp"
#include "ov/core/repository.hpp"

namespace ov::core {

namespace fs = std::filesystem;

namespace {

bool within(const fs::path& inner, const fs::path& base) {
  auto b = base.begin();
  auto i = inner.begin();
  for (; b != base.end(); ++b, ++i) {
    if (b->empty()) continue;  // trailing separator of the base
    if (i == inner.end() || *i != *b) return false;
  }
  return true;
}

// Bytes that are not valid UTF-8 become U+FFFD.
std::string lossy_utf8(const std::string& s) {
  std::string out;
  int32_t i = 0, n = int32_t(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0)
      out += "\xEF\xBF\xBD";
    else
      out.append(s, std::size_t(start), std::size_t(i - start));
  }
  return out;
}

bool valid_utf8(const std::string& s) {
  int32_t i = 0, n = int32_t(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  while (i < n) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

// Splits on Unicode white space; empty pieces are dropped.
std::vector<std::string_view> words(std::string_view t) {
  std::vector<std::string_view> out;
  int32_t i = 0, n = int32_t(t.size());
  const auto* p = reinterpret_cast<const uint8_t*>(t.data());
  int32_t word_start = -1;
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    bool ws = c >= 0 && u_isUWhiteSpace(c);
    if (ws) {
      if (word_start >= 0) out.push_back(t.substr(std::size_t(word_start), std::size_t(start - word_start)));
      word_start = -1;
    } else if (word_start < 0) {
      word_start = start;
    }
  }
  if (word_start >= 0) out.push_back(t.substr(std::size_t(word_start)));
  return out;
}

std::string_view trim_ws(std::string_view t) {
  auto w = words(t);
  if (w.empty()) return {};
  const char* b = w.front().data();
  const char* e = w.back().data() + w.back().size();
  return std::string_view(b, std::size_t(e - b));
}

std::string_view cut_before(std::string_view s, char c) {
  auto k = s.find(c);
  return k == std::string_view::npos ? s : s.substr(0, k);
}

bool is_source_name(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string_view ext = std::string_view(name).substr(dot + 1);
  for (const char* e : {"py", "js", "ts", "rs", "go", "tsx", "jsx", "mjs"})
    if (ext == e) return true;
  return false;
}

struct Walk {
  fs::path base;
  std::unordered_set<std::string> visited;  // real directories entered
  std::vector<std::pair<fs::path, std::string>> files;  // (path, relative text)

  void collect(const fs::path& dir, const std::string& rel_dir, int depth) {
    if (depth > kRepositoryMaxDepth) return;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) return;
      const fs::path& path = it->path();
      std::string name = path.filename().string();
      std::string rel = rel_dir.empty() ? lossy_utf8(name) : rel_dir + "/" + lossy_utf8(name);
      std::error_code e2;
      fs::path real = fs::canonical(path, e2);
      if (!e2 && !within(real, base)) continue;  // a link leading out of the base
      auto st = fs::status(path, e2);
      if (!e2 && fs::is_directory(st)) {
        if (name.empty() || name[0] == '.' || name == "target" || name == "node_modules") continue;
        if (!visited.insert(real.string()).second) continue;
        collect(path, rel, depth + 1);
      } else if (is_source_name(name)) {
        files.emplace_back(path, std::move(rel));
      }
    }
  }
};

std::string file_text(const std::string& rel) {
  std::string s = "{\"type\": \"file\", \"path\": ";
  ov::codec::append_json_string(s, rel);
  s += "}";
  return s;
}

std::string member_text(const char* kind, const std::string& rel, std::size_t line) {
  std::string s = "{\"type\": \"";
  s += kind;
  s += "\", \"file\": ";
  ov::codec::append_json_string(s, rel);
  s += ", \"line\": " + std::to_string(line) + "}";
  return s;
}

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace

ov::Status DoxalGraph::parse_repository(std::string_view root_path, const std::string& base_dir) {
  std::error_code ec;
  fs::path base = fs::canonical(fs::path(base_dir), ec);
  if (ec) return ov::Error("Repository base directory '" + base_dir + "' does not exist");
  fs::path given(root_path);
  if (given.is_relative()) given = base / given;
  fs::path root = fs::canonical(given, ec);
  if (ec) return ov::Error("Path '" + std::string(root_path) + "' does not exist");
  if (!within(root, base))
    return ov::Error("Path '" + std::string(root_path) + "' is outside the repository base directory");

  Walk walk;
  walk.base = base;
  walk.visited.insert(root.string());
  walk.collect(root, "", 0);

  static const Bytes kContains = bytes_of("{\"relationship\": \"contains\"}");
  for (const auto& [path, rel] : walk.files) {
    (void)add_node(rel, bytes_of(file_text(rel)));
    std::error_code e2;
    auto size = fs::file_size(path, e2);
    if (e2 || size > kRepositoryMaxFileBytes) continue;
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || text.size() > kRepositoryMaxFileBytes || !valid_utf8(text)) continue;
    std::size_t line_no = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t nl = text.find('\n', pos);
      std::string_view line = std::string_view(text).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      pos = nl == std::string::npos ? text.size() : nl + 1;
      ++line_no;
      if (!line.empty() && line.back() == '\r' && nl != std::string::npos) line.remove_suffix(1);
      std::string_view t = trim_ws(line);
      const char* kind = nullptr;
      bool cut_colon = true;
      if (t.starts_with("class ")) {
        kind = "class";
      } else if (t.starts_with("def ")) {
        kind = "function";
      } else if (t.starts_with("function ")) {
        kind = "function";
        cut_colon = false;
      }
      if (!kind) continue;
      auto w = words(t);
      if (w.size() < 2) continue;
      std::string_view name = cut_before(w[1], '(');
      if (cut_colon) name = cut_before(name, ':');
      name = trim_ws(name);
      if (name.empty()) continue;
      std::string id = rel + "::" + std::string(name);
      (void)add_node(id, bytes_of(member_text(kind, rel, line_no)));
      (void)add_edge(rel, id, kContains);
    }
  }
  return {};
}

}  // namespace ov::core
