// The data files hold every graph: whatever the server creates under its
// persistence directory is its user's alone, with either backend.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "blackbox_client.hpp"

using ov::method::Method;
using ov::testing::ScratchDir;
using ov::testing::ServerOptions;
using ov::testing::ServerProcess;
using transport_test::Conn;
using transport_test::loopback;
using transport_test::request;
namespace fs = std::filesystem;

namespace {

struct Backend {
  const char* name;
  std::map<std::string, std::string> env;
};
void PrintTo(const Backend& b, std::ostream* os) { *os << b.name; }

class PrivateFiles : public ::testing::TestWithParam<Backend> {};

TEST_P(PrivateFiles, EverythingUnderThePersistenceDirectoryIsTheUsersAlone) {
  ScratchDir scratch("private-files");
  // Not there yet: the server creates it, its parent included.
  const fs::path dir = scratch.path / "made" / "data";
  const std::uint16_t port = ov::testing::free_loopback_port();
  ServerOptions o = transport_test::loopback_options(port, GetParam().env);
  o.args.insert(o.args.end(), {"--persist-dir", dir.string()});
  ServerProcess p(o);
  ASSERT_TRUE(p.wait_for_stdout("Listening on TCP: " + loopback(port))) << p.stdout_text() << p.stderr_text();
  {
    Conn c(port);
    const Method calls[] = {
        Method::make_CreateGraph({.graph_name = "g", .graph_type = ov::method::GraphType::Team}),
        Method::make_AddNode({.node_id = "n", .properties_msgpack = {0x80}}),
        Method::make_Checkpoint(),
    };
    for (const auto& m : calls) {
      auto r = c.call(request(1, "g", "", m));
      ASSERT_FALSE(r.error) << ov::method::method_name(m.index()) << ": " << *r.error;
    }
  }
  ASSERT_EQ(p.interrupt_and_wait(), 0);

  const auto file_mode = fs::perms::owner_read | fs::perms::owner_write;
  int files = 0;
  for (const fs::path& d : {scratch.path / "made", dir})
    EXPECT_EQ(fs::status(d).permissions() & fs::perms::all, fs::perms::owner_all) << d;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const auto mode = fs::symlink_status(e.path()).permissions() & fs::perms::all;
    if (e.is_directory()) {
      EXPECT_EQ(mode, fs::perms::owner_all) << e.path();
    } else {
      ++files;
      EXPECT_EQ(mode, file_mode) << e.path();
    }
  }
  EXPECT_GT(files, 3);
}

INSTANTIATE_TEST_SUITE_P(
    Backends, PrivateFiles,
    ::testing::Values(Backend{"kvs", {{"ORVANE_PERSIST_BACKEND", "kvs"}, {"ORVANE_KVS_AUTHORITATIVE", "1"}}},
                      Backend{"snapshot", {{"ORVANE_PERSIST_BACKEND", "snapshot"}, {"ORVANE_WAL_FSYNC", "each"}}}),
    [](const ::testing::TestParamInfo<Backend>& i) { return std::string(i.param.name); });

}  // namespace
