#include "server/persistence/kvs_backend/shard_writer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "persist/test_points.hpp"

namespace ov::server::persistence::shard_writer {
namespace {

class Writer {
 public:
  explicit Writer(WriterCtx c) : c_(std::move(c)) {}

  void run() {
    const bool d = c_.policy.kind != WalFsyncPolicy::Kind::Off;
    const auto timeout = c_.policy.kind == WalFsyncPolicy::Kind::Interval
                             ? std::chrono::duration_cast<std::chrono::microseconds>(c_.policy.interval)
                             : std::chrono::microseconds(1'000'000);
    for (;;) {
      Request r;
      auto got = c_.queue->pop(r, timeout);
      if (got == Queue::Pop::Timeout) {
        flush(d);
        continue;
      }
      if (got == Queue::Pop::Closed) break;
      if (handle(std::move(r)) || drain()) break;
      if (c_.policy.kind == WalFsyncPolicy::Kind::Each || has_waiters()) {
        if (group_commit(d)) break;
      }
    }
    flush(true);
    c_.alive->store(false);
    c_.queue->close_receiver();
  }

 private:
  bool has_waiters() const { return waiters_ > 0; }

  // True when the thread must stop.
  bool drain() {
    for (;;) {
      Request r;
      auto got = c_.queue->pop(r, std::nullopt);
      if (got == Queue::Pop::Timeout) return false;
      if (got == Queue::Pop::Closed) return true;
      if (handle(std::move(r))) return true;
    }
  }

  bool group_commit(bool d) {
    if (c_.policy.kind == WalFsyncPolicy::Kind::Off || c_.gc.linger.count() == 0) {
      flush(d);
      return false;
    }
    if (records_.empty() || records_.size() >= c_.gc.shallow) {
      flush(true);
      return false;
    }
    Request r;
    auto got = c_.queue->pop(r, c_.gc.linger);
    if (got == Queue::Pop::Closed) return true;
    if (got == Queue::Pop::Got) {
      if (handle(std::move(r)) || drain()) return true;
    }
    flush(true);
    return false;
  }

  const persist::AtRestKey* key() const { return c_.key.get(); }

  // Writes the pending records in one transaction, in queue order. A record
  // that fails (an id too long to key, a corrupt audit tail, a store error
  // while applying, a failed commit) fails with the records of its graph
  // after it, in this flush and the later ones, up to the graph's next copy,
  // which holds the graph's whole state again: the transaction is rebuilt
  // without them, and every other record commits. (The failed write is
  // applied in memory; a later record stored without it could describe a
  // state the store never held.) An id the store cannot key refuses only
  // the rest of its flush: the mutation path refuses such ids before it
  // applies a write, so memory never holds them.
  void flush(bool durable) {
    if (records_.empty()) return;
    std::vector<Record> recs;
    recs.swap(records_);
    waiters_ = 0;  // every completion taken here is answered below
    std::map<std::size_t, Error> failures;  // by record index
    for (std::size_t i = 0; i < recs.size(); ++i)
      if (recs[i].method)
        if (Status k = ks::check_mutation_keys(recs[i].graph, *recs[i].method); !k.ok()) failures.emplace(i, k.error());
    std::set<std::size_t> key_failures;
    for (const auto& [i, e] : failures) key_failures.insert(i);
    std::vector<std::optional<Error>> refused(recs.size());
    Status commit_status;
    std::map<std::string, Error> refusing;  // graph → the failure its later records share
    for (;;) {
      auto txn_r = c_.store.begin_write();
      if (!txn_r.ok()) {
        commit_status = txn_r.error();
        break;
      }
      kvs::WriteTxn txn = std::move(*txn_r);
      auto tables = ks::open_tables(txn);
      if (!tables.ok()) {
        commit_status = tables.error();
        break;
      }
      ks::ApplyCtx ctx{txn, *tables, key(), &edge_cache_};
      std::set<std::string> audited, touched;
      refusing = refusals_;
      std::set<std::string> for_this_flush;  // refused for an unkeyable id only
      std::optional<std::pair<std::size_t, Error>> bad;
      std::fill(refused.begin(), refused.end(), std::nullopt);
      // A copy replaces what the records before it wrote and holds nothing
      // of the records after it.
      for (std::size_t i = 0; i < recs.size() && !bad; ++i) {
        const Record& r = recs[i];
        if (auto f = failures.find(i); f != failures.end()) {
          if (key_failures.count(i) == 0) for_this_flush.erase(r.graph);
          else if (refusing.count(r.graph) == 0) for_this_flush.insert(r.graph);
          refusing.insert_or_assign(r.graph, f->second);
          refused[i] = f->second;
          continue;
        }
        if (r.copy) {
          for_this_flush.erase(r.graph);
          refusing.erase(r.graph);
        } else if (auto rf = refusing.find(r.graph); rf != refusing.end()) {
          refused[i] = rf->second;
          continue;
        }
        Status s;
        if (r.method) {
          s = ks::apply_mutation_to_tables(ctx, r.graph, *r.method);
          if (s.ok()) {
            audited.insert(r.graph);
            s = ks::append_audit_entry(txn, *tables, heads_, r.graph, *r.method);
          }
        }
        if (s.ok() && r.copy) s = ks::write_graph_dump(ctx, *r.copy);
        if (!s.ok()) bad.emplace(i, s.error());
        touched.insert(r.graph);
      }
      if (!bad) {
        for (const auto& g : touched) {
          auto has = txn.contains(tables->meta, ks::graph_key(g));
          Status s = has.ok() ? Status() : Status(has.error());
          if (s.ok() && !*has) s = txn.put(tables->meta, ks::graph_key(g), ks::encode_graph_meta(g, ks::GraphType::Global));
          if (!s.ok()) {
            // Fails the graph from its first record of the group.
            for (std::size_t i = 0; i < recs.size(); ++i)
              if (recs[i].graph == g && !refused[i]) {
                bad.emplace(i, s.error());
                break;
              }
            break;
          }
        }
      }
      if (bad) {
        txn.abort();
        audited.insert(recs[bad->first].graph);
        forget(audited);
        failures.emplace(bad->first, bad->second);
        continue;  // rebuild the transaction without the failed records
      }
      commit_status = commit(txn, touched, durable);
      if (!commit_status.ok()) forget(audited);
      for (const auto& g : for_this_flush) refusing.erase(g);
      break;
    }
    if (commit_status.ok()) {
      settle_refusals(std::move(refusing));
    } else {
      // Nothing was stored: every graph with a write here is behind its
      // memory now, and no copy here made up for an earlier failure.
      std::fill(refused.begin(), refused.end(), std::nullopt);
      refusing = refusals_;
      for (const Record& r : recs)
        if (r.method) refusing.try_emplace(r.graph, commit_status.error());
      settle_refusals(std::move(refusing));
    }
    for (std::size_t i = 0; i < recs.size(); ++i)
      answer(recs[i].completion, refused[i] ? Status(*refused[i]) : commit_status);
  }

  // The transaction's commit; the "commit" test point can fail it as a
  // full disk would.
  Status commit(kvs::WriteTxn& txn, const std::set<std::string>& graphs, bool durable) {
    for (const auto& g : graphs)
      if (persist::test_points::reach("commit", g) == persist::test_points::Action::Fail) {
        txn.abort();
        return Error(std::string(persist::test_points::kInjectedFailure));
      }
    return txn.commit(durable ? kvs::Durability::Immediate : kvs::Durability::None);
  }

  // The graphs refused after a flush; the refusals are published, and a
  // later record of a refused graph shares the failure that refused it.
  void settle_refusals(std::map<std::string, Error> now) {
    for (auto& [g, e] : now)
      if (!refusals_.count(g)) {
        if (c_.refused) c_.refused->refuse(g, e.message);
        e = Error(persist::refused_record_error(e.message));
      }
    for (const auto& [g, e] : refusals_)
      if (!now.count(g) && c_.refused) c_.refused->lift(g);
    refusals_ = std::move(now);
  }

  void forget(const std::set<std::string>& graphs) {
    for (const auto& g : graphs) {
      heads_.erase(g);
      for (auto it = edge_cache_.begin(); it != edge_cache_.end();)
        it = std::get<0>(it->first) == g ? edge_cache_.erase(it) : std::next(it);
    }
  }

  // Runs `fn` in a durable write transaction of its own.
  Status write_txn(const std::function<Status(ks::ApplyCtx&)>& fn) {
    OV_ASSIGN_OR_RETURN(kvs::WriteTxn txn, c_.store.begin_write());
    OV_ASSIGN_OR_RETURN(ks::Tables t, ks::open_tables(txn));
    ks::ApplyCtx ctx{txn, t, key(), &edge_cache_};
    Status s = fn(ctx);
    if (s.ok()) s = txn.commit(kvs::Durability::Immediate);
    if (!s.ok()) txn.abort();
    return s;
  }

  // True for Shutdown.
  bool handle(Request req) {
    if (auto* r = std::get_if<Record>(&req)) {
      if (r->completion) ++waiters_;
      records_.push_back(std::move(*r));
      if (records_.size() >= c_.threshold) flush(c_.policy.kind != WalFsyncPolicy::Kind::Off);
      return false;
    }
    if (auto* r = std::get_if<ShutdownReq>(&req)) {
      answer(r->reply);
      return true;
    }
    flush(true);
    if (auto* r = std::get_if<RegisterReq>(&req)) {
      answer(r->reply, write_txn([&](ks::ApplyCtx& c) {
               return c.txn.put(c.t.meta, ks::graph_key(r->graph), ks::encode_graph_meta(r->name, r->type));
             }));
    } else if (auto* r = std::get_if<PurgeReq>(&req)) {
      Status st = write_txn([&](ks::ApplyCtx& c) -> Status {
        OV_TRY(ks::purge_graph_rows(c, r->graph));
        OV_TRY(c.txn.del(c.t.semantic, ks::graph_key(r->graph)));
        OV_TRY(c.txn.del(c.t.meta, ks::graph_key(r->graph)));
        return {};
      });
      if (st.ok() && refusals_.erase(r->graph) != 0 && c_.refused) c_.refused->forget(r->graph);
      answer(r->reply, std::move(st));
      forget({r->graph});
    } else if (auto* r = std::get_if<DumpReq>(&req)) {
      auto rt = c_.store.begin_read();
      if (!rt.ok())
        answer(r->reply, Result<std::optional<ks::GraphContent>>(rt.error()));
      else
        answer(r->reply, ks::read_graph_content(*rt, key(), r->graph));
    } else if (auto* r = std::get_if<PageReq>(&req)) {
      auto rt = c_.store.begin_read();
      if (!rt.ok())
        answer(r->reply, Result<std::optional<ks::GraphDumpPage>>(rt.error()));
      else
        answer(r->reply, ks::read_graph_page(*rt, key(), r->graph, r->after_node, r->after_edge, r->limit));
    } else if (auto* r = std::get_if<VerifyReq>(&req)) {
      auto rt = c_.store.begin_read();
      if (!rt.ok())
        answer(r->reply, Result<ks::AuditVerifyReport>(rt.error()));
      else
        answer(r->reply, ks::verify_audit_chain(*rt, r->graph));
    } else if (auto* r = std::get_if<ExportReq>(&req)) {
      auto rt = c_.store.begin_read();
      if (!rt.ok())
        answer(r->reply, Result<ks::GraphExport>(rt.error()));
      else
        answer(r->reply, ks::export_graph(*rt, r->graph));
    } else if (auto* r = std::get_if<ImportReq>(&req)) {
      Status st = write_txn([&](ks::ApplyCtx& c) { return ks::import_graph(c.txn, c.t, r->graph, r->data); });
      forget({r->graph});  // the stored chain tail may have changed
      answer(r->reply, st);
    } else if (auto* r = std::get_if<DeltaReq>(&req)) {
      Status st = write_txn([&](ks::ApplyCtx& c) { return ks::apply_graph_delta(c.txn, c.t, r->graph, r->delta); });
      forget({r->graph});
      answer(r->reply, st);
    } else if (auto* r = std::get_if<CrossmodalReq>(&req)) {
      if (auto rf = refusals_.find(r->graph); rf != refusals_.end()) {
        answer(r->completion, Status(rf->second));
        return false;
      }
      std::set<std::string> audited{r->graph};
      Status s = write_txn([&](ks::ApplyCtx& c) -> Status {
        for (const auto& m : r->ops) {
          OV_TRY(ks::check_mutation_keys(r->graph, *m));
          OV_TRY(ks::apply_mutation_to_tables(c, r->graph, *m));
          OV_TRY(ks::append_audit_entry(c.txn, c.t, heads_, r->graph, *m));
        }
        OV_TRY(ks::apply_blob_refs(c, r->graph, r->blob_refs));
        OV_TRY(ks::apply_embeddings(c, r->graph, r->embeddings));
        for (const auto& ms : r->measurements) {
          auto a = ov::tsdb::append_batch_in_txn(c.txn, ms.series_id, ms.n_fields, ms.bucket_ns, ms.field_names,
                                                 ms.points);
          if (!a.ok()) return a.error().to_error();
        }
        auto has = c.txn.contains(c.t.meta, ks::graph_key(r->graph));
        if (!has.ok()) return has.error();
        if (!*has) OV_TRY(c.txn.put(c.t.meta, ks::graph_key(r->graph), ks::encode_graph_meta(r->graph, ks::GraphType::Global)));
        return {};
      });
      if (!s.ok()) {
        forget(audited);
        if (r->applied_in_memory) {
          auto now = refusals_;
          now.try_emplace(r->graph, s.error());
          settle_refusals(std::move(now));
        }
      }
      answer(r->completion, s);
    }
    return false;
  }

  void answer(const std::shared_ptr<std::promise<void>>& p) {
    if (p) p->set_value();
  }
  template <class T>
  void answer(const std::shared_ptr<std::promise<T>>& p, T v) {
    if (p) p->set_value(std::move(v));
  }

  WriterCtx c_;
  std::vector<Record> records_;
  std::size_t waiters_ = 0;  // records_ entries with a completion
  ks::AuditHeads heads_;
  ks::EdgeNumberCache edge_cache_;
  // Graphs whose records are refused, with the error their records get.
  std::map<std::string, Error> refusals_;
};

}  // namespace

void run_shard_writer(WriterCtx c) { Writer(std::move(c)).run(); }

std::string thread_name(std::size_t k, std::size_t i) {
  std::string n = k == 1 ? std::string("ov-kvs-writer") : fmt::format("ov-kvs-writer-{}", i);
  if (n.size() > 15) n = fmt::format("ov-kvswriter{}", i).substr(0, 15);  // Linux limit
  return n;
}

}  // namespace ov::server::persistence::shard_writer
