#include <filesystem>
#include <fstream>

#include "helpers.hpp"
#include "ov/core/repository.hpp"
#include "ov/util/testing/temp_dir.hpp"

using namespace ovt;
namespace fs = std::filesystem;

namespace {
struct TempTree {
  ov::util::testing::TempDir tmp{"ov-core-repo"};
  const fs::path& dir = tmp.path;
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories((dir / rel).parent_path());
    std::ofstream(dir / rel, std::ios::binary) << text;
  }
};
std::string text_of(const DoxalGraph& g, const std::string& id) {
  auto b = g.get_node_properties(id);
  return b ? std::string(b->begin(), b->end()) : "<none>";
}
}  // namespace

TEST(CoreRepository, IndexesFilesClassesAndFunctions) {
  TempTree t;
  t.write("repo/src/app.py", "import os\r\n\nclass Foo(Base):\n    def run(self):\n\tclass  Bar:\nasync def x():\n");
  t.write("repo/web/ui.js",
          "function render(props) {\nfunction (x) {\nexport function y() {}\npub fn z()\nfunc w()\n"
          "class Foo:\nclass Foo {\n");
  t.write("repo/.eslintrc.js", "def hidden():\n");
  t.write("repo/node_modules/m.js", "function skipped() {}\n");
  t.write("repo/target/t.rs", "def skipped():\n");
  t.write("repo/.git/h.py", "def skipped():\n");
  t.write("repo/notes.txt", "def skipped():\n");
  t.write("repo/.py", "def skipped():\n");
  t.write("repo/Main.PY", "def skipped():\n");
  t.write("repo/bad.go", std::string("def ok():\n\xff\xfe"));
  t.write("repo/q\"uote.ts", "def f():\n");
  DoxalGraph g;
  ASSERT_TRUE(g.parse_repository("repo", t.dir.string()).ok());

  EXPECT_EQ(text_of(g, "src/app.py"), "{\"type\": \"file\", \"path\": \"src/app.py\"}");
  EXPECT_EQ(text_of(g, "src/app.py::Foo"), "{\"type\": \"class\", \"file\": \"src/app.py\", \"line\": 3}");
  EXPECT_EQ(text_of(g, "src/app.py::run"), "{\"type\": \"function\", \"file\": \"src/app.py\", \"line\": 4}");
  EXPECT_EQ(text_of(g, "src/app.py::Bar"), "{\"type\": \"class\", \"file\": \"src/app.py\", \"line\": 5}");
  EXPECT_FALSE(g.has_node("src/app.py::x"));
  auto contains = g.get_edge_properties("src/app.py", "src/app.py::Foo");
  ASSERT_EQ(contains.size(), 1u);
  EXPECT_EQ(contains[0].size(), 28u);

  EXPECT_TRUE(g.has_node("web/ui.js::render"));
  EXPECT_EQ(text_of(g, "web/ui.js::Foo"), "{\"type\": \"class\", \"file\": \"web/ui.js\", \"line\": 7}");
  EXPECT_EQ(g.get_edge_properties("web/ui.js", "web/ui.js::Foo").size(), 2u);
  EXPECT_TRUE(g.has_node(".eslintrc.js::hidden"));
  EXPECT_TRUE(g.has_node("bad.go"));
  EXPECT_FALSE(g.has_node("bad.go::ok"));
  EXPECT_EQ(text_of(g, "q\"uote.ts"), "{\"type\": \"file\", \"path\": \"q\\\"uote.ts\"}");
  for (const auto& id : g.node_ids()) {
    EXPECT_EQ(id.find("skipped"), std::string::npos) << id;
    EXPECT_NE(id, "notes.txt");
    EXPECT_NE(id, "Main.PY");
    EXPECT_NE(id, ".py");
  }
  std::size_t nodes = g.node_count(), edges = g.edge_count();
  ASSERT_TRUE(g.parse_repository((t.dir / "repo").string(), t.dir.string()).ok());
  EXPECT_EQ(g.node_count(), nodes);
  EXPECT_EQ(g.edge_count(), 2 * edges);
  EXPECT_EQ(g.change_count(), 0u);
}

TEST(CoreRepository, ConfinementLinksAndErrors) {
  TempTree t;
  t.write("base/repo/a.py", "def a():\n");
  t.write("outside/secret.py", "def secret():\n");
  fs::create_directory_symlink(t.dir / "outside", t.dir / "base/repo/escape");
  fs::create_symlink(t.dir / "outside/secret.py", t.dir / "base/repo/link.py");
  fs::create_directory_symlink(t.dir / "base/repo", t.dir / "base/repo/loop");
  std::string base = (t.dir / "base").string();
  DoxalGraph g;
  auto missing = g.parse_repository("nope", base);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "Path 'nope' does not exist");
  auto out = g.parse_repository((t.dir / "outside").string(), base);
  ASSERT_FALSE(out.ok());
  EXPECT_NE(out.error().message.find("outside the repository base directory"), std::string::npos);
  EXPECT_FALSE(g.parse_repository("../outside", base).ok());
  EXPECT_FALSE(g.parse_repository("repo/escape", base).ok());
  EXPECT_EQ(g.node_count(), 0u);

  ASSERT_TRUE(g.parse_repository("repo", base).ok());
  auto ids = g.node_ids();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"a.py", "a.py::a"}));
  // A regular file as root exists but lists nothing.
  ASSERT_TRUE(g.parse_repository("repo/a.py", base).ok());
  EXPECT_EQ(g.node_count(), 2u);
}
