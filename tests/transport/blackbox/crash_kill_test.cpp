// Crash test: a server taking writes from several clients while another
// client asks for one checkpoint after the other is killed with SIGKILL at
// random moments and restarted on the same persistence directory; every
// write that was acknowledged before a kill must be there afterwards, with
// the properties it was written with, and no edge may be stored twice.
//
// The kill moments come from a seed that is printed on failure; set
// OV_CRASH_TEST_SEED to repeat the kill moments of a failing run.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ov/codec/msgpack.hpp"
#include "server/transport/frame.hpp"
#include "support/server_process.hpp"
#include "transport/reply_codec.hpp"

using ov::codec::Writer;
using ov::method::Method;
using ov::testing::ScratchDir;
using ov::testing::ServerOptions;
using ov::testing::ServerProcess;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr int kKills = 4;
constexpr int kClients = 6;
const char* const kGraphs[] = {"team:crash", "__commons__"};

std::string loopback(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// One blocking native-protocol connection; every failure reads as "no reply".
class Conn {
 public:
  explicit Conn(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  bool ok() const { return ok_; }

  // The reply, or nullopt when the connection broke before a whole reply.
  std::optional<transport_test::Reply> call(const Bytes& body) {
    if (!ok_) return std::nullopt;
    std::uint32_t n = std::uint32_t(body.size());
    Bytes f{std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)};
    f.insert(f.end(), body.begin(), body.end());
    if (!write_all(f)) return fail();
    Bytes head(4);
    if (!read_exact(head)) return fail();
    Bytes reply((std::uint32_t(head[0]) << 24) | (std::uint32_t(head[1]) << 16) | (std::uint32_t(head[2]) << 8) |
                head[3]);
    if (!read_exact(reply)) return fail();
    return transport_test::parse_reply(reply);
  }

 private:
  std::nullopt_t fail() {
    ok_ = false;
    return std::nullopt;
  }
  bool write_all(const Bytes& b) {
    std::size_t done = 0;
    while (done < b.size()) {
      ssize_t n = ::send(fd_, b.data() + done, b.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += std::size_t(n);
    }
    return true;
  }
  bool read_exact(Bytes& b) {
    std::size_t got = 0;
    while (got < b.size()) {
      ssize_t n = ::recv(fd_, b.data() + got, b.size() - got, 0);
      if (n <= 0) return false;
      got += std::size_t(n);
    }
    return true;
  }
  int fd_ = -1;
  bool ok_ = false;
};

// A request as a peer writes it.
Bytes request(std::uint64_t id, const std::string& graph, Method m) {
  ov::server::transport::Request r;
  r.id = id;
  r.graph = graph;
  r.method = std::move(m);
  return *ov::server::transport::encode_request(r);
}

// The property map a node is written with: {"v": <tag>}, so a read-back
// shows whether the right write survived, not just a node of that name.
Bytes props_for(std::uint64_t tag) {
  Writer w;
  w.write_map_header(1);
  w.write_str("v");
  w.write_uint(tag);
  return w.take();
}

// `client` names the client ("r<run>-c<n>") and `ack` counts its
// acknowledged writes, so a loss shows how close to the kill it was.
struct NodeWrite {
  std::string graph, id;
  Bytes props;
  std::string client;
  int ack = 0;
};
struct EdgeWrite {
  std::string graph, source, target;
  std::string client;
  int ack = 0;
};

// Everything the server acknowledged so far, over all runs.
struct Acknowledged {
  std::mutex mu;
  std::vector<NodeWrite> nodes;
  std::vector<EdgeWrite> edges;
  std::map<std::string, int> refusals;  // error replies by text: not acknowledged, shown on failure
  std::map<std::string, int> acks;      // per client

  std::string where(const std::string& client, int ack) {
    return " (write " + std::to_string(ack) + " of the " + std::to_string(acks[client]) + " acknowledged to client " +
           client + ")";
  }
};

// The added_edges count of a BatchUpdate answer.
std::optional<std::uint64_t> added_edges(const transport_test::Reply& r) {
  if (!r.result) return std::nullopt;
  ov::codec::Reader rd(ov::codec::ByteView(r.result->data(), r.result->size()));
  auto n = rd.read_map_header();
  if (!n.ok()) return std::nullopt;
  for (std::uint32_t i = 0; i < n.value(); ++i) {
    auto k = rd.read_str();
    if (!k.ok()) return std::nullopt;
    if (k.value() == "added_edges") {
      auto v = rd.read_uint();
      return v.ok() ? std::optional<std::uint64_t>(v.value()) : std::nullopt;
    }
    if (!rd.skip().ok()) return std::nullopt;
  }
  return std::nullopt;
}

// One client: AddNode after AddNode on its graph, and every third write an
// edge between its two latest acknowledged nodes (AddEdge from even
// clients, a BatchUpdate add_edge from odd ones); stops when the connection
// breaks (the kill).
void client_loop(uint16_t port, int run, int client, const std::atomic<bool>& stop, Acknowledged& acked) {
  Conn c(port);
  const std::string graph = kGraphs[client % 2];
  const std::string me = "r" + std::to_string(run) + "-c" + std::to_string(client);
  std::vector<std::string> mine;
  for (std::uint64_t seq = 0; !stop.load(); ++seq) {
    std::optional<transport_test::Reply> r;
    if (seq % 3 == 2 && mine.size() >= 2) {
      EdgeWrite e{graph, mine[mine.size() - 2], mine.back(), me};
      const bool batch = client % 2 == 1;
      if (batch) {
        Writer ops;
        ops.write_array_header(1);
        ops.write_map_header(4);
        ops.write_str("op");
        ops.write_str("add_edge");
        ops.write_str("source");
        ops.write_str(e.source);
        ops.write_str("target");
        ops.write_str(e.target);
        ops.write_str("properties");
        ops.write_map_header(0);
        const Bytes body = ops.take();
        r = c.call(request(seq, graph, Method::make_BatchUpdate({.operations_msgpack = body})));
      } else {
        r = c.call(request(seq, graph,
                           Method::make_AddEdge({.source_id = e.source, .target_id = e.target,
                                                 .properties_msgpack = {0x80}})));
      }
      if (!r) return;
      std::lock_guard lock(acked.mu);
      if (r->error) {
        ++acked.refusals[*r->error];
      } else if (batch && added_edges(*r) != 1u) {
        ++acked.refusals["BatchUpdate added no edge"];
      } else {
        e.ack = ++acked.acks[me];
        acked.edges.push_back(std::move(e));
      }
      continue;
    }
    NodeWrite n{graph, me + "-" + std::to_string(seq), props_for(std::uint64_t(run) << 40 | std::uint64_t(client) << 32 | seq),
                me};
    r = c.call(request(seq, graph, Method::make_AddNode({.node_id = n.id, .properties_msgpack = n.props})));
    if (!r) return;
    std::lock_guard lock(acked.mu);
    if (r->error) {
      ++acked.refusals[*r->error];
    } else {
      mine.push_back(n.id);
      n.ack = ++acked.acks[me];
      acked.nodes.push_back(std::move(n));
    }
  }
}

// Reads every acknowledged node and edge back, in batches; one failure
// message per missing or altered write, after a summary line.
std::vector<std::string> missing_writes(uint16_t port, Acknowledged& acked) {
  std::vector<std::string> problems;
  Conn c(port);
  if (!c.ok()) return {"cannot connect for the read-back"};
  std::lock_guard lock(acked.mu);
  std::uint64_t id = 1000000;
  // Per client: the newest write that survived, and the writes that did
  // not; a lost write older than a surviving one is a hole, not a tail.
  std::map<std::string, int> newest_kept;
  std::vector<std::pair<std::string, int>> lost;
  auto kept = [&](const std::string& client, int ack) {
    int& k = newest_kept[client];
    k = std::max(k, ack);
  };
  for (const char* graph : kGraphs) {
    std::vector<const NodeWrite*> all;
    for (const auto& n : acked.nodes)
      if (n.graph == graph) all.push_back(&n);
    for (std::size_t at = 0; at < all.size(); at += 1000) {
      std::size_t end = std::min(all.size(), at + 1000);
      std::vector<std::string> ids;
      for (std::size_t i = at; i < end; ++i) ids.push_back(all[i]->id);
      auto r = c.call(request(++id, graph, Method::make_GetNodePropertiesBatch({.node_ids = std::move(ids)})));
      if (!r || r->error || !r->result) {
        problems.push_back(std::string("GetNodePropertiesBatch failed on ") + graph + ": " +
                           (r && r->error ? *r->error : "no reply"));
        return problems;
      }
      // The batch answer travels as one bin holding its MessagePack array.
      ov::codec::Reader outer(ov::codec::ByteView(r->result->data(), r->result->size()));
      auto inner = outer.read_bin();
      if (!inner.ok()) {
        problems.push_back("GetNodePropertiesBatch answered no bin");
        return problems;
      }
      ov::codec::Reader rd(inner.value());
      auto count = rd.read_array_header();
      if (!count.ok() || count.value() != end - at) {
        problems.push_back("GetNodePropertiesBatch answered the wrong count");
        return problems;
      }
      for (std::size_t i = at; i < end; ++i) {
        const NodeWrite& want = *all[i];
        (void)rd.read_array_header();
        auto got_id = rd.read_str();
        auto marker = rd.peek_marker();
        if (marker.ok() && marker.value() == 0xc0) {
          (void)rd.read_nil();
          problems.push_back("acknowledged node " + want.id + " missing from " + graph +
                             acked.where(want.client, want.ack));
          lost.emplace_back(want.client, want.ack);
          continue;
        }
        Bytes got;
        auto len = rd.read_array_header().value();
        for (std::uint32_t b = 0; b < len; ++b) got.push_back(std::uint8_t(rd.read_uint().value()));
        if (!got_id.ok() || got_id.value() != want.id || got != want.props) {
          problems.push_back("acknowledged node " + want.id + " in " + graph + " has other properties" +
                             acked.where(want.client, want.ack));
          lost.emplace_back(want.client, want.ack);
        } else {
          kept(want.client, want.ack);
        }
      }
    }
  }
  for (const char* graph : kGraphs) {
    std::vector<const EdgeWrite*> all;
    for (const auto& e : acked.edges)
      if (e.graph == graph) all.push_back(&e);
    for (std::size_t at = 0; at < all.size(); at += 1000) {
      std::size_t end = std::min(all.size(), at + 1000);
      std::vector<std::pair<std::string, std::string>> edges;
      for (std::size_t i = at; i < end; ++i) edges.emplace_back(all[i]->source, all[i]->target);
      auto r = c.call(request(++id, graph, Method::make_GetEdgePropertiesBatch({.edges = std::move(edges)})));
      if (!r || r->error || !r->result) {
        problems.push_back(std::string("GetEdgePropertiesBatch failed on ") + graph + ": " +
                           (r && r->error ? *r->error : "no reply"));
        return problems;
      }
      ov::codec::Reader outer(ov::codec::ByteView(r->result->data(), r->result->size()));
      auto inner = outer.read_bin();
      if (!inner.ok()) {
        problems.push_back("GetEdgePropertiesBatch answered no bin");
        return problems;
      }
      ov::codec::Reader rd(inner.value());
      auto count = rd.read_array_header();
      if (!count.ok() || count.value() != end - at) {
        problems.push_back("GetEdgePropertiesBatch answered the wrong count");
        return problems;
      }
      for (std::size_t i = at; i < end; ++i) {
        const EdgeWrite& e = *all[i];
        auto parallel = rd.read_array_header();  // one property list per edge between the pair
        bool present = parallel.ok() && parallel.value() > 0;
        for (std::uint32_t k = 0; parallel.ok() && k < parallel.value(); ++k) (void)rd.skip();
        if (!present) {
          problems.push_back("acknowledged edge " + e.source + " -> " + e.target + " missing from " + e.graph +
                             acked.where(e.client, e.ack));
          lost.emplace_back(e.client, e.ack);
        } else {
          kept(e.client, e.ack);
          // Each pair is written once: a second entry is one write stored twice.
          if (parallel.value() > 1)
            problems.push_back("acknowledged edge " + e.source + " -> " + e.target + " stored " +
                               std::to_string(parallel.value()) + " times in " + e.graph +
                               acked.where(e.client, e.ack));
        }
      }
    }
  }
  if (!problems.empty()) {
    std::size_t holes = 0;
    for (const auto& [client, ack] : lost) holes += ack < newest_kept[client] ? 1 : 0;
    problems.insert(problems.begin(), std::to_string(lost.size() - holes) + " lost at the tail of their client, " +
                                          std::to_string(holes) + " older than a write that survived");
  }
  return problems;
}

struct Mode {
  const char* name;
  std::map<std::string, std::string> env;
};

void PrintTo(const Mode& m, std::ostream* os) { *os << m.name; }

class CrashKill : public ::testing::TestWithParam<Mode> {};

TEST_P(CrashKill, AcknowledgedWritesSurviveRepeatedSigkill) {
  std::uint64_t seed = std::random_device{}();
  if (const char* s = std::getenv("OV_CRASH_TEST_SEED")) seed = std::strtoull(s, nullptr, 10);
  SCOPED_TRACE("OV_CRASH_TEST_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);

  ScratchDir dir(std::string("crash-") + GetParam().name);
  ScratchDir tmp("crash-tmp");
  auto start = [&](uint16_t port) {
    ServerOptions o;
    o.env = GetParam().env;
    o.env["TMPDIR"] = tmp.path.string();
    o.env["ORVANE_ALLOW_INSECURE"] = "1";
    o.env["ORVANE_KVS_SHARDS"] = "3";
    // A checkpoint every second, so kills also land in and after
    // checkpoints (snapshot writes and log cuts; whole-graph rewrites of the
    // shard files) and not only between appends.
    o.args = {"--tcp-addr", loopback(port), "--persist-dir", dir.path.string(), "--checkpoint-interval", "1"};
    return o;
  };

  Acknowledged acked;
  std::size_t total_nodes = 0;
  for (int run = 0; run <= kKills; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    uint16_t port = ov::testing::free_loopback_port();
    ServerProcess p(start(port));
    ASSERT_TRUE(p.wait_for_stdout("Listening on TCP: " + loopback(port))) << p.stdout_text() << p.stderr_text();

    std::vector<std::string> problems = missing_writes(port, acked);
    std::string shown;
    for (std::size_t i = 0; i < problems.size() && i < 20; ++i) shown += "\n  " + problems[i];
    ASSERT_TRUE(problems.empty()) << "acknowledged writes lost or altered after " << run << " kill(s):" << shown
                                  << "\nserver stderr:\n"
                                  << p.stderr_text();
    if (run == kKills) {
      EXPECT_EQ(p.interrupt_and_wait(), 0);
      break;
    }
    if (run == 0) {
      Conn c(port);
      auto r = c.call(request(1, "team:crash",
                              Method::make_CreateGraph({.graph_name = "team:crash",
                                                        .graph_type = ov::method::GraphType::Team})));
      ASSERT_TRUE(r && !r->error) << (r && r->error ? *r->error : "no reply");
    }

    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i)
      clients.emplace_back([&, i] { client_loop(port, run, i, stop, acked); });
    // One checkpoint after the other, beside the periodic ones, so kills land
    // in checkpoints and writes race with their copies.
    clients.emplace_back([&] {
      Conn c(port);
      for (std::uint64_t id = 1; !stop.load() && c.call(request(id, kGraphs[id % 2], Method::make_Checkpoint())); ++id) {
      }
    });
    // The kill lands a random time after the first acknowledgement of the run.
    const auto delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 1500)(rng));
    for (auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         std::chrono::steady_clock::now() < give_up;) {
      {
        std::lock_guard lock(acked.mu);
        if (acked.nodes.size() > total_nodes) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(delay);
    p.kill_now();
    stop = true;
    for (auto& t : clients) t.join();
    {
      std::lock_guard lock(acked.mu);
      ASSERT_GT(acked.nodes.size(), total_nodes) << "no write was acknowledged in run " << run;
      total_nodes = acked.nodes.size();
      std::string refused;
      for (const auto& [text, count] : acked.refusals) refused += "\n  " + std::to_string(count) + "x " + text;
      ASSERT_TRUE(acked.refusals.empty()) << "writes were refused:" << refused;
    }
  }
  std::printf("[crash-kill %s] seed %llu: %zu nodes and %zu edges acknowledged over %d kills\n", GetParam().name,
              static_cast<unsigned long long>(seed), acked.nodes.size(), acked.edges.size(), kKills);
}

INSTANTIATE_TEST_SUITE_P(
    Backends, CrashKill,
    ::testing::Values(Mode{"kvs_authoritative", {{"ORVANE_PERSIST_BACKEND", "kvs"}, {"ORVANE_KVS_AUTHORITATIVE", "1"}}},
                      Mode{"snapshot_fsync_each", {{"ORVANE_PERSIST_BACKEND", "snapshot"}, {"ORVANE_WAL_FSYNC", "each"}}}),
    [](const ::testing::TestParamInfo<Mode>& i) { return std::string(i.param.name); });

}  // namespace
