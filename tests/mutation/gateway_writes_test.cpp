// The gateway's write step and post-commit step: the coalescing writer
// against the request's own thread, what is recorded and in which order,
// durable refusals, and the graph-data and ledger handlers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "ov/codec/json.hpp"
#include "ov/core/graph.hpp"
#include "ov/core/registry/semantic.hpp"
#include "ov/core/snapshot.hpp"
#include "ov/doxal/invalidation.hpp"
#include "persist/apply_order.hpp"
#include "persist/coalescer.hpp"
#include "persist/replay.hpp"
#include "persist/snapshot_wal_backend.hpp"
#include "persist/wal.hpp"
#include "server/mutation/gateway.hpp"
#include "server/state/server_state.hpp"
#include "test_backend.hpp"
#include "ov/util/testing/temp_dir.hpp"

namespace {
namespace mu = ov::server::mutation;
namespace ps = ov::persist;
namespace fs = std::filesystem;
using ov::method::Method;
using ov::server::transport::Response;
using transport_test::RecordingBackend;
using Json = ov::codec::Json;
using ov::types::Value;

ov::codec::Bytes props(std::vector<std::pair<std::string, Value>> kv) {
  ov::types::Object o;
  for (auto& [k, v] : kv) o[k] = v;
  return ov::core::encode_value(Value(std::move(o))).value();
}
const ov::codec::Bytes kEmpty{0x80};

Method add_node(const std::string& id, ov::codec::Bytes p = kEmpty) {
  return Method::make_AddNode({.node_id = id, .properties_msgpack = std::move(p)});
}
Method add_edge(const std::string& s, const std::string& t, ov::codec::Bytes p = kEmpty) {
  return Method::make_AddEdge({.source_id = s, .target_id = t, .properties_msgpack = std::move(p)});
}

mu::MutationCtx make_ctx(const std::shared_ptr<ov::core::DoxalGraph>& g, const std::string& name,
                         ov::server::persistence::BackendHandle backend,
                         std::shared_ptr<ps::WriteCoalescer> coalescer = nullptr) {
  mu::MutationCtx c;
  c.id = 7;
  c.graph = name;
  c.target = g.get();
  c.graph_handle = g;
  c.backend = std::move(backend);
  c.coalescer = std::move(coalescer);
  return c;
}

// The answer as one text: the error, or the result's rendering.
std::string answer(const std::optional<Response>& r) {
  if (!r) return "<not routed>";
  if (r->error) return "error: " + *r->error;
  if (!r->result) return "<none>";
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) return v;
        else if constexpr (std::is_same_v<T, bool>) return v ? "true" : "false";
        else if constexpr (std::is_same_v<T, std::uint64_t>) return std::to_string(v);
        else if constexpr (std::is_same_v<T, Json>) return ov::codec::to_json_text(v);
        else return "<other>";
      },
      *r->result);
}

std::vector<std::string> recorded(const RecordingBackend& b) {
  std::vector<std::string> out;
  for (const auto& [k, m] : b.records) out.push_back(m);
  return out;
}

using ov::util::testing::TempDir;

std::shared_ptr<ps::WriteCoalescer> coalescer(bool on) {
  return std::make_shared<ps::WriteCoalescer>(on, ps::coalescer_settings_for(2), ps::thread_spawner());
}
}  // namespace

TEST(GatewayWrites, CoalescerOnAndOffGiveTheSameAnswersAndRecords) {
  struct Outcome {
    std::vector<std::string> answers, records, ledger;
    bool operator==(const Outcome&) const = default;
  };
  Outcome out[2];
  for (int on = 0; on < 2; ++on) {
    auto g = ov::core::DoxalGraph::create();
    auto b = std::make_shared<RecordingBackend>();
    auto c = coalescer(on == 1);
    auto ctx = make_ctx(g, "co", b, c);
    for (const Method& m : {add_node("a"), add_edge("a", "b"), add_node("b"), add_edge("a", "b"),
                            Method::make_RemoveEdge({.source_id = "a", .target_id = "b"}),
                            Method::make_RemoveNode({.node_id = "a"})})
      out[on].answers.push_back(answer(mu::dispatch_graph_op(m, ctx)));
    out[on].records = recorded(*b);
    out[on].ledger = g->get_ledger();
    EXPECT_EQ(c->writer_count(), on == 1 ? 1u : 0u);
  }
  EXPECT_EQ(out[0], out[1]);
  // The failed edge is answered with the primitive's text and recorded nowhere.
  EXPECT_EQ(out[1].answers, (std::vector<std::string>{"ok", "error: Target node 'b' not found", "ok", "ok", "ok", "ok"}));
  EXPECT_EQ(out[1].records, (std::vector<std::string>{"AddNode", "AddNode", "AddEdge", "RemoveEdge", "RemoveNode"}));
}

TEST(GatewayWrites, CompareAndSetIsNeverQueued) {
  auto g = ov::core::DoxalGraph::create();
  ASSERT_TRUE(g->add_node("n", props({{"v", Value::u64(1)}})).ok());
  auto b = std::make_shared<RecordingBackend>();
  auto c = coalescer(true);
  auto ctx = make_ctx(g, "cas", b, c);
  auto cas = [&](ov::codec::Bytes cond, ov::codec::Bytes upd) {
    return answer(mu::dispatch_graph_op(
        Method::make_CompareAndSetNodeFields({.node_id = "n", .conditions_msgpack = cond, .updates_msgpack = upd}), ctx));
  };
  EXPECT_EQ(cas(props({{"v", Value::u64(1)}}), props({{"v", Value::u64(2)}})), "true");
  EXPECT_EQ(cas(props({{"v", Value::u64(1)}}), props({{"v", Value::u64(3)}})), "false");
  // Blobs that are not maps answer false and leave the node alone.
  EXPECT_EQ(cas({0xc1}, props({{"v", Value::u64(9)}})), "false");
  EXPECT_EQ(cas(props({{"v", Value::u64(2)}}), {0x01}), "false");
  EXPECT_EQ(*ov::core::decode_map(*g->get_node_properties("n")), (ov::types::Object{{"v", Value::u64(2)}}));
  EXPECT_EQ(c->writer_count(), 0u);
}

TEST(GatewayWrites, AFullQueueIsAppliedOnTheCallersThread) {
  std::mutex m;
  std::vector<std::function<void()>> jobs;
  ps::CoalescerSettings s;
  s.max_batch = 16;
  s.queue_capacity = 1;
  s.linger = std::chrono::nanoseconds(0);
  auto c = std::make_shared<ps::WriteCoalescer>(true, s, [&](std::function<void()> job) {
    std::lock_guard l(m);
    jobs.push_back(std::move(job));
  });
  auto g = ov::core::DoxalGraph::create();
  auto b = std::make_shared<RecordingBackend>();
  auto ctx = make_ctx(g, "full", b, c);
  std::string first;
  std::thread queued([&] { first = answer(mu::dispatch_graph_op(add_node("a"), ctx)); });
  for (;;) {
    std::lock_guard l(m);
    if (!jobs.empty()) break;
  }
  // The writer has not run: the one queue slot is taken, so this write is
  // handed back and applied at once.
  EXPECT_EQ(answer(mu::dispatch_graph_op(add_node("b"), ctx)), "ok");
  EXPECT_TRUE(g->has_node("b"));
  EXPECT_FALSE(g->has_node("a"));
  jobs.front()();
  queued.join();
  EXPECT_EQ(first, "ok");
  EXPECT_TRUE(g->has_node("a"));
}

namespace {
struct Counting : ov::core::GraphChangeListener {
  std::atomic<int> calls{0};
  void on_graph_changed(std::uint64_t) override { ++calls; }
};
}  // namespace

TEST(GatewayWrites, UnloggedWritesArePublishedButNotRecorded) {
  auto g = ov::core::DoxalGraph::create();
  auto listener = std::make_shared<Counting>();
  ov::core::register_change_listener(g->change_notifier(), listener);
  auto b = std::make_shared<RecordingBackend>();
  auto ctx = make_ctx(g, "unlogged", b);
  EXPECT_FALSE(mu::is_journaled(Method::make_ClearLedger()));
  EXPECT_FALSE(mu::is_journaled(Method::make_TouchNodes({.node_ids = {"a"}})));
  EXPECT_TRUE(mu::is_journaled(add_node("a")));

  const auto before = g->change_count();
  const int calls_before = listener->calls.load();
  EXPECT_EQ(answer(mu::dispatch_graph_op(Method::make_ClearLedger(), ctx)), "ok");
  EXPECT_EQ(g->change_count(), before + 1);
  EXPECT_EQ(listener->calls.load(), calls_before + 1);
  EXPECT_TRUE(b->records.empty());
  EXPECT_EQ(answer(mu::dispatch_graph_op(add_node("a"), ctx)), "ok");
  EXPECT_EQ(recorded(*b), std::vector<std::string>{"AddNode"});
  const auto before_touch = g->change_count();
  const auto r = mu::dispatch_graph_op(Method::make_TouchNodes({.node_ids = {"a"}}), ctx);
  ASSERT_TRUE(r && !r->error);
  EXPECT_EQ(g->change_count(), before_touch + 1);
  EXPECT_EQ(recorded(*b), std::vector<std::string>{"AddNode"});

  // Commit before acknowledge: the unlogged write is made durable before
  // its answer (a backend without its own graph commit is handed the
  // request durably; the snapshot-and-log backend writes the graph).
  ctx.durable_commit = true;
  EXPECT_EQ(answer(mu::dispatch_graph_op(Method::make_ApplyLedger({.transactions = {}}), ctx)), "ok");
  EXPECT_EQ(recorded(*b), (std::vector<std::string>{"AddNode", "ApplyLedger"}));
}

TEST(GatewayWrites, ARefusedCommitOfAnUnloggedWriteSaysItStaysApplied) {
  auto g = ov::core::DoxalGraph::create();
  auto b = std::make_shared<RecordingBackend>();
  b->fail_durable = "no space left on device";
  auto ctx = make_ctx(g, "refused", b);
  ctx.durable_commit = true;
  auto r = mu::dispatch_graph_op(Method::make_ApplyLedger({.transactions = {"ADD_NODE|x|{}"}}), ctx);
  ASSERT_TRUE(r && r->error);
  EXPECT_EQ(*r->error, mu::durable_refusal("no space left on device"));
  EXPECT_FALSE(r->result);
  EXPECT_TRUE(g->has_node("x"));
  EXPECT_TRUE(g->is_dirty());
}

namespace {
// A snapshot-and-log backend in a scratch directory, its log writer and a
// coalescer that takes its tickets from it.
struct LoggedGraph {
  TempDir dir;
  std::shared_ptr<ps::WalService> wal =
      ps::WalService::spawn(dir.path, ps::WalFsyncPolicy{ps::WalFsyncKind::Off, std::chrono::milliseconds(100)}, 1 << 16);
  std::shared_ptr<ps::SnapshotWalBackend> backend = std::make_shared<ps::SnapshotWalBackend>(
      dir.path, wal, [](const ov::server::StateHandle&) { return std::unique_ptr<ps::PersistHost>(); });
  std::shared_ptr<ps::WriteCoalescer> coal = coalescer(true);
  std::shared_ptr<ov::core::DoxalGraph> graph = ov::core::DoxalGraph::create();
  std::string name;

  explicit LoggedGraph(std::string n) : name(std::move(n)) {
    coal->set_sequencer([b = backend](const std::string& g) { return b->take_ticket(g); });
  }
  mu::MutationCtx ctx(bool coalesced) { return make_ctx(graph, name, backend, coalesced ? coal : nullptr); }
  // Stops the log writer and replays the log into a fresh graph.
  std::shared_ptr<ov::core::DoxalGraph> replayed() {
    backend->shutdown_shard_writers();
    auto fresh = ov::core::DoxalGraph::create();
    ps::replay_wal_file(*fresh, ps::wal_path(dir.path, backend->graph_key_for(name)));
    return fresh;
  }
};

ov::codec::Bytes snapshot_bytes(const ov::core::DoxalGraph& g) { return ov::core::encode_graph_snapshot(g).value(); }

// Everything a graph holds, in a stable order: nodes and edges sorted, the
// ledger as it is, and the embeddings by id.
struct Content {
  std::vector<std::pair<std::string, ov::codec::Bytes>> nodes;
  std::vector<std::tuple<std::string, std::string, ov::codec::Bytes>> edges;
  std::vector<std::string> ledger;
  std::vector<std::pair<std::string, std::vector<float>>> embeddings;
  bool operator==(const Content&) const = default;
};
Content content(const ov::core::DoxalGraph& g, const std::vector<std::string>& embedded = {}) {
  Content c{g.list_nodes(), g.list_edges(), g.get_ledger(), {}};
  std::sort(c.nodes.begin(), c.nodes.end());
  std::sort(c.edges.begin(), c.edges.end());
  auto lk = g.embeddings();
  for (const auto& id : embedded)
    if (auto v = ov::core::registry::semantic_store_get(lk.value, id)) c.embeddings.emplace_back(id, *v);
  return c;
}
}  // namespace

TEST(GatewayWrites, LogOrderIsApplyOrderUnderConcurrentWriters) {
  LoggedGraph lg("team/order");
  auto setup = lg.ctx(true);
  ASSERT_EQ(answer(mu::dispatch_graph_op(add_node("x"), setup)), "ok");
  ASSERT_EQ(answer(mu::dispatch_graph_op(add_node("c"), setup)), "ok");

  // Coalesced writes, writes applied on request threads (compare-and-set,
  // edge invalidation) and writes of a context without a coalescer all
  // race on the same objects; only one log order reproduces the result.
  constexpr int kThreads = 4, kWrites = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto queued = lg.ctx(true);
      auto direct = lg.ctx(false);
      for (int i = 0; i < kWrites; ++i) {
        auto stamp = props({{"t", Value::u64(t)}, {"i", Value::u64(i)}, {"relationship", "r"}});
        switch (i % 4) {
          case 0: (void)mu::dispatch_graph_op(add_node("x", stamp), queued); break;
          case 1: (void)mu::dispatch_graph_op(add_edge("x", "c", stamp), queued); break;
          case 2:
            (void)mu::dispatch_graph_op(Method::make_CompareAndSetNodeFields(
                                            {.node_id = "c", .conditions_msgpack = kEmpty, .updates_msgpack = stamp}),
                                        direct);
            break;
          default:
            (void)mu::dispatch_graph_op(
                Method::make_InvalidateEdge({.source_id = "x", .target_id = "c", .relationship = "r",
                                             .invalid_at = std::uint64_t(t * 100 + i), .tx_now = 1}),
                direct);
            (void)mu::dispatch_graph_op(add_node("x", stamp), direct);
            break;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  auto back = lg.replayed();
  EXPECT_EQ(back->get_ledger(), lg.graph->get_ledger());
  EXPECT_EQ(content(*back), content(*lg.graph));
}

TEST(GatewayWrites, ReplayRebuildsEveryLoggedWriteOfTheGateway) {
  LoggedGraph lg("replay");
  auto ctx = lg.ctx(false);
  const auto rel = [](const char* r) { return props({{"relationship", Value(r)}}); };
  const std::vector<Method> writes = {
      add_node("a"),
      add_node("b"),
      add_edge("a", "b", rel("knows")),
      Method::make_ClearGraph(),
      add_node("a", props({{"v", Value::u64(1)}})),
      add_node("b"),
      add_node("c"),
      add_edge("a", "b", rel("knows")),
      Method::make_InvalidateEdge(
          {.source_id = "a", .target_id = "b", .relationship = "knows", .invalid_at = 50, .tx_now = 60}),
      Method::make_SupersedeEdge({.source_id = "a", .target_id = "c", .properties_msgpack = rel("knows"),
                                  .prior_source = "a", .prior_target = "b", .prior_relationship = "knows",
                                  .valid_at = 70, .tx_now = 80}),
      Method::make_CompareAndSetNodeFields({.node_id = "a",
                                            .conditions_msgpack = props({{"v", Value::u64(1)}}),
                                            .updates_msgpack = props({{"v", Value::u64(2)}})}),
      Method::make_BatchUpdate({.operations_msgpack = props({})}),  // not an array: refused, not logged
      Method::make_AddEmbedding({.node_id = "a", .embedding = {1.0f, 0.0f}}),
      Method::make_AddEmbedding({.node_id = "ghost", .embedding = {0.0f, 1.0f}}),
      Method::make_RemoveEdge({.source_id = "a", .target_id = "c"}),
      Method::make_RemoveNode({.node_id = "c"}),
  };
  for (const auto& m : writes) (void)mu::dispatch_graph_op(m, ctx);
  // A bulk write with one good and one unknown operation.
  ov::codec::Writer bulk;
  bulk.write_array_header(2);
  bulk.write_map_header(2);
  bulk.write_str("op");
  bulk.write_str("add_node");
  bulk.write_str("id");
  bulk.write_str("d");
  bulk.write_map_header(1);
  bulk.write_str("op");
  bulk.write_str("explode");
  ASSERT_EQ(answer(mu::dispatch_graph_op(Method::make_BatchUpdate({.operations_msgpack = bulk.take()}), ctx)),
            "{\"added_edges\":0,\"added_nodes\":1,\"errors\":[\"op[1]: unknown operation 'explode'\"],"
            "\"removed_edges\":0,\"removed_nodes\":0}");
  auto back = lg.replayed();
  EXPECT_TRUE(back->has_node("d"));
  const auto live = content(*lg.graph, {"a", "ghost"});
  EXPECT_EQ(live.embeddings.size(), 2u);
  EXPECT_EQ(content(*back, {"a", "ghost"}), live);
}

TEST(GatewayWrites, SnapshotBackendKeepsLikeNamedGraphsApartAndStoresUnloggedWrites) {
  LoggedGraph lg("a_b");
  auto ctx = lg.ctx(true);
  ASSERT_EQ(answer(mu::dispatch_graph_op(add_node("first"), ctx)), "ok");
  auto other = ov::core::DoxalGraph::create();
  auto other_ctx = make_ctx(other, "a/b", lg.backend, lg.coal);
  ASSERT_EQ(answer(mu::dispatch_graph_op(add_node("second"), other_ctx)), "ok");
  const std::string other_key = lg.backend->graph_key_for("a/b");
  EXPECT_NE(other_key, lg.backend->graph_key_for("a_b"));

  // Commit before acknowledge of a write that is not logged: the graph's
  // snapshot is on disk when the answer comes.
  other_ctx.durable_commit = true;
  ASSERT_EQ(answer(mu::dispatch_graph_op(Method::make_ApplyLedger({.transactions = {"ADD_NODE|third|{}"}}), other_ctx)),
            "ok");
  std::ifstream in(lg.dir.path / (other_key + ".mp"), std::ios::binary);
  ASSERT_TRUE(in);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto loaded = ov::core::DoxalGraph::create();
  ASSERT_TRUE(ov::core::load_graph_snapshot(*loaded, ov::codec::as_bytes(bytes)).ok());
  EXPECT_TRUE(loaded->has_node("second"));
  EXPECT_TRUE(loaded->has_node("third"));

  auto back = lg.replayed();
  EXPECT_TRUE(back->has_node("first"));
  EXPECT_FALSE(back->has_node("second"));
}

TEST(GatewayWrites, ACheckpointCutsTheLogExactlyAtItsSnapshot) {
  LoggedGraph lg("cut");
  auto ctx = lg.ctx(false);
  ASSERT_EQ(answer(mu::dispatch_graph_op(add_node("a"), ctx)), "ok");
  ASSERT_EQ(answer(mu::dispatch_graph_op(add_node("b"), ctx)), "ok");
  // An edge applied and given its place in the log, whose record has not
  // been handed over yet: the snapshot holds it, so the kept log must not.
  const Method edge = add_edge("a", "b");
  ov::persist::WalTicket ticket;
  {
    ps::ApplyOrderLock order(lg.graph.get());
    ASSERT_TRUE(lg.graph->add_edge("a", "b", kEmpty).ok());
    ticket = lg.backend->take_ticket("cut");
  }
  std::atomic<bool> done{false};
  std::thread checkpoint([&] {
    EXPECT_TRUE(lg.backend->commit_unjournaled("", "cut", ov::server::persistence::GraphType::Global, lg.graph, edge).ok());
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(done.load());  // it waits for the record of the applied write
  lg.backend->record_ordered(std::move(ticket), lg.backend->graph_key_for("cut"), edge);
  checkpoint.join();
  ASSERT_EQ(answer(mu::dispatch_graph_op(add_node("c"), ctx)), "ok");

  const std::string key = lg.backend->graph_key_for("cut");
  std::ifstream in(lg.dir.path / (key + ".mp"), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto back = lg.replayed();  // the kept log on an empty graph: only "c"
  EXPECT_FALSE(back->has_node("a"));
  auto restored = ov::core::DoxalGraph::create();
  ASSERT_TRUE(ov::core::load_graph_snapshot(*restored, ov::codec::as_bytes(bytes)).ok());
  ps::replay_wal_file(*restored, ps::wal_path(lg.dir.path, key));
  EXPECT_EQ(content(*restored), content(*lg.graph));
  EXPECT_EQ(restored->get_edge_properties("a", "b").size(), 1u);
}

// ---------------------------------------------------------------- graph data

namespace {
struct Row {
  const char* what;
  Method request;
  std::string expected;  // the answer text; "error: ..." matches as a prefix
};

void run_rows(const std::vector<Row>& rows, mu::MutationCtx& ctx) {
  for (const auto& r : rows) {
    std::string got = answer(mu::dispatch_graph_op(r.request, ctx));
    if (r.expected.rfind("error: ", 0) == 0) EXPECT_EQ(got.rfind(r.expected, 0), 0u) << r.what << ": " << got;
    else EXPECT_EQ(got, r.expected) << r.what;
  }
}

ov::codec::Bytes batch(const std::vector<std::vector<std::pair<std::string, std::string>>>& ops) {
  ov::codec::Writer w;
  w.write_array_header(ops.size());
  for (const auto& op : ops) {
    w.write_map_header(op.size());
    for (const auto& [k, v] : op) {
      w.write_str(k);
      w.write_str(v);
    }
  }
  return w.take();
}
}  // namespace

TEST(GatewayGraphData, BatchUpdateAndEmbeddings) {
  auto g = ov::core::DoxalGraph::create();
  auto b = std::make_shared<RecordingBackend>();
  auto ctx = make_ctx(g, "data", b);
  const std::string zero =
      "{\"added_edges\":0,\"added_nodes\":0,\"errors\":[],\"removed_edges\":0,\"removed_nodes\":0}";
  run_rows(
      {
          {"empty batch", Method::make_BatchUpdate({.operations_msgpack = batch({})}), zero},
          {"unknown op in the middle",
           Method::make_BatchUpdate({.operations_msgpack = batch({{{"op", "add_node"}, {"id", "p"}},
                                                                  {{"op", "frob"}},
                                                                  {{"op", "add_node"}, {"id", "q"}},
                                                                  {{"id", "r"}}})}),
           "{\"added_edges\":0,\"added_nodes\":2,\"errors\":[\"op[1]: unknown operation 'frob'\","
           "\"op[3]: unknown operation ''\"],\"removed_edges\":0,\"removed_nodes\":0}"},
          {"not MessagePack", Method::make_BatchUpdate({.operations_msgpack = {0xc1}}),
           "error: [DoxalGraph::batch_update] invalid MsgPack: "},
          {"embedding of an unknown node", Method::make_AddEmbedding({.node_id = "nobody", .embedding = {1, 2, 3}}),
           "ok"},
          {"embedding of another length", Method::make_AddEmbedding({.node_id = "p", .embedding = {1, 2}}),
           "error: "},
      },
      ctx);
  EXPECT_TRUE(g->has_node("p"));
  EXPECT_TRUE(g->has_node("q"));
  EXPECT_FALSE(g->has_node("r"));
  EXPECT_EQ(recorded(*b), (std::vector<std::string>{"BatchUpdate", "BatchUpdate", "AddEmbedding"}));
}

TEST(GatewayGraphData, FromMsgpackAndReconcileReplaceTheGraphOrLeaveIt) {
  auto source = ov::core::DoxalGraph::create();
  ASSERT_TRUE(source->add_node("s1", kEmpty).ok());
  ASSERT_TRUE(source->add_node("s2", kEmpty).ok());
  ASSERT_TRUE(source->add_edge("s1", "s2", kEmpty).ok());
  const auto snap = snapshot_bytes(*source);
  auto truncated = snap;
  truncated.resize(snap.size() / 2);

  auto g = ov::core::DoxalGraph::create();
  ASSERT_TRUE(g->add_node("old", kEmpty).ok());
  auto b = std::make_shared<RecordingBackend>();
  auto ctx = make_ctx(g, "load", b);
  run_rows({{"truncated", Method::make_FromMsgpack({.msgpack = truncated}), "error: "}}, ctx);
  EXPECT_TRUE(g->has_node("old"));
  run_rows({{"whole", Method::make_FromMsgpack({.msgpack = snap}), "ok"}}, ctx);
  EXPECT_FALSE(g->has_node("old"));
  EXPECT_TRUE(g->has_edge("s1", "s2"));
  ASSERT_TRUE(g->add_node("extra", kEmpty).ok());
  run_rows({{"reconcile", Method::make_Reconcile({.graph_name = "elsewhere", .msgpack = snap}), "reconciled"}}, ctx);
  EXPECT_FALSE(g->has_node("extra"));
  EXPECT_EQ(content(*g), content(*source));
  // Neither is logged: the next checkpoint carries them.
  EXPECT_TRUE(b->records.empty());
}

TEST(GatewayGraphData, ParseRepositoryIsConfinedToItsBaseDirectory) {
  TempDir base, outside;
  fs::create_directories(base.path / "repo");
  std::ofstream(base.path / "repo" / "main.py") << "def hello():\n    return 1\n";
  std::ofstream(outside.path / "secret.py") << "x = 1\n";
  auto g = ov::core::DoxalGraph::create();
  auto b = std::make_shared<RecordingBackend>();
  auto ctx = make_ctx(g, "repo", b);
  auto parse = [](std::string p) { return Method::make_ParseRepository({.root_path = std::move(p)}); };

  const char* saved = std::getenv("ORVANE_REPOSITORY_BASE_DIR");
  std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::unsetenv("ORVANE_REPOSITORY_BASE_DIR");
  run_rows({{"no base directory", parse((base.path / "repo").string()), "error: ParseRepository is disabled"}}, ctx);
  ::setenv("ORVANE_REPOSITORY_BASE_DIR", base.path.c_str(), 1);
  const std::string missing = (base.path / "nope").string();
  run_rows(
      {
          {"missing root", parse(missing), "error: Path '" + missing + "' does not exist"},
          {"outside the base", parse(outside.path.string()), "error: Path '"},
          {"escape by dot-dot", parse((base.path / ".." / outside.path.filename()).string()), "error: Path '"},
          {"inside", parse("repo"), "ok"},
      },
      ctx);
  if (restore) ::setenv("ORVANE_REPOSITORY_BASE_DIR", restore->c_str(), 1);
  else ::unsetenv("ORVANE_REPOSITORY_BASE_DIR");
  EXPECT_GT(g->node_count(), 0u);
  for (const auto& [id, p] : g->list_nodes()) EXPECT_EQ(id.find("secret"), std::string::npos) << id;
  EXPECT_TRUE(b->records.empty());
}

TEST(GatewayGraphData, PruneByLifecycleByScore) {
  auto g = ov::core::DoxalGraph::create();
  ASSERT_TRUE(g->add_node("low", props({{"score", Value::f64(0.4)}})).ok());
  ASSERT_TRUE(g->add_node("plain", kEmpty).ok());
  ASSERT_TRUE(g->add_node("kept", props({{"score", Value::f64(0.1)}, {"lifecycle_state", "archived"}})).ok());
  auto b = std::make_shared<RecordingBackend>();
  auto ctx = make_ctx(g, "prune", b);
  run_rows({{"min 0.3 keeps 0.4",
             Method::make_PruneByLifecycle({.max_age_secs = 0, .min_score = 0.3}),
             "{\"edges_removed\":0,\"nodes_archived\":0,\"nodes_removed\":0}"}},
           ctx);
  EXPECT_TRUE(g->has_node("low"));
  run_rows({{"min 0.5 removes 0.4",
             Method::make_PruneByLifecycle({.max_age_secs = 0, .min_score = 0.5}),
             "{\"edges_removed\":0,\"nodes_archived\":1,\"nodes_removed\":1}"}},
           ctx);
  EXPECT_FALSE(g->has_node("low"));
  EXPECT_TRUE(g->has_node("plain"));
  EXPECT_TRUE(g->has_node("kept"));
  EXPECT_TRUE(b->records.empty());
}

// ---------------------------------------------------------------- ledger

TEST(GatewayLedger, ClearAndApply) {
  auto g = ov::core::DoxalGraph::create();
  auto b = std::make_shared<RecordingBackend>();
  auto ctx = make_ctx(g, "ledger", b);
  ASSERT_EQ(answer(mu::dispatch_graph_op(add_node("a"), ctx)), "ok");
  ASSERT_FALSE(g->get_ledger().empty());

  EXPECT_EQ(answer(mu::dispatch_graph_op(Method::make_ClearLedger(), ctx)), "ok");
  EXPECT_TRUE(g->get_ledger().empty());
  EXPECT_TRUE(g->has_node("a"));
  // An immediate repeat is answered from the cache; clearing an empty
  // ledger is no error either way.
  EXPECT_EQ(answer(mu::dispatch_graph_op(Method::make_ClearLedger(), ctx)), "ok");

  run_rows(
      {
          {"empty list", Method::make_ApplyLedger({.transactions = {}}), "ok"},
          {"skips what it cannot use",
           Method::make_ApplyLedger({.transactions = {"CAS_NODE|a|{}", "REMOVE_NODE", "ADD_NODE|b|{}",
                                                      "ADD_EDGE|b|a|{}", "ADD_EDGE|b|missing|{}"}}),
           "ok"},
      },
      ctx);
  EXPECT_TRUE(g->has_node("a"));
  EXPECT_TRUE(g->has_edge("b", "a"));
  const auto ledger = g->get_ledger();
  ASSERT_EQ(ledger.size(), 2u);
  EXPECT_EQ(ledger[0].rfind("ADD_NODE|b|", 0), 0u);
  EXPECT_EQ(ledger[1].rfind("ADD_EDGE|b|a|", 0), 0u);
  // Neither is logged.
  EXPECT_EQ(recorded(*b), std::vector<std::string>{"AddNode"});
}

// A derived node written through the gateway is registered with its
// provenance; removing what it was derived from makes it stale, and a failed
// write registers nothing.
TEST(GatewayWrites, TruthMaintenanceFollowsCommittedWrites) {
  auto& tms = ov::doxal::truth_maintenance();
  const std::string graph = "tms-gateway";
  auto g = ov::core::DoxalGraph::create();
  auto ctx = make_ctx(g, graph, nullptr);
  EXPECT_EQ(answer(mu::dispatch_graph_op(add_node("src"), ctx)), "ok");
  EXPECT_EQ(answer(mu::dispatch_graph_op(add_node("d"), ctx)), "ok");
  EXPECT_FALSE(tms.materialization_status(graph, "d"));  // no provenance yet
  EXPECT_EQ(answer(mu::dispatch_graph_op(
                add_edge("d", "src", props({{"relationship_type", Value("DERIVED_FROM")}})), ctx)),
            "ok");
  EXPECT_EQ(tms.materialization_status(graph, "d"), ov::doxal::MaterializationStatus::Fresh);
  EXPECT_EQ(answer(mu::dispatch_graph_op(add_edge("ghost", "src"), ctx)), "error: Source node 'ghost' not found");
  EXPECT_FALSE(tms.materialization_status(graph, "ghost"));
  EXPECT_EQ(answer(mu::dispatch_graph_op(Method::make_RemoveNode({.node_id = "src"}), ctx)), "ok");
  EXPECT_EQ(tms.materialization_status(graph, "d"), ov::doxal::MaterializationStatus::Stale);
}
