// The write-ahead log of the snapshot-and-log store: one log file per graph
// key in the persistence directory, written only by one writer thread
// ("ov-wal-writer") that every other thread reaches through a bounded
// request queue.
//
// Ordering: a log must hold a graph's writes in the order they were applied.
// A writer that applies under the graph's topology lock takes a ticket there
// (take_ticket) and hands its record over with the ticket later; records of
// one graph then reach the queue in ticket order, however the committing
// threads race afterwards. A ticket dropped without a record releases its
// place.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ov/util/result.hpp"
#include "persist/record_order.hpp"
#include "persist/refused_graphs.hpp"

namespace ov::method {
class Method;
}

namespace ov::persist {

using WalBytes = std::string;

enum class WalFsyncKind : std::uint8_t { Off, Interval, Each };

struct WalFsyncPolicy {
  using Kind = WalFsyncKind;
  WalFsyncKind kind = WalFsyncKind::Interval;
  std::chrono::milliseconds interval{100};
  // "Off", "Each", or "Interval(100ms)".
  std::string debug() const;
  bool operator==(const WalFsyncPolicy&) const = default;
};

// ORVANE_WAL_FSYNC; nullptr = unset.
WalFsyncPolicy parse_wal_fsync_policy(const char* value);
// 256 per processor, kept within 1024..65536.
std::uint64_t default_wal_queue_capacity(std::uint64_t processors);
// ORVANE_WAL_QUEUE; nullptr = unset.
std::uint64_t parse_wal_queue_capacity(const char* value, std::uint64_t processors);

// <dir>/<key>.wal
std::filesystem::path wal_path(const std::filesystem::path& dir, std::string_view graph_key);

// The payload of one record: the named MessagePack form of the request.
// Empty when the request cannot be encoded.
WalBytes encode_wal_payload(const ov::method::Method& m);

// One log record's payload holding several requests' payloads, replayed
// all together or not at all (see decode_wal_record).
WalBytes encode_wal_group(const std::vector<WalBytes>& payloads);

// Length of the leading run of whole, decodable records of a log image.
std::uint64_t wal_valid_prefix(std::string_view data);

class WalService;

// A place in one graph's log: the log file's identity (a prefix cut puts a
// new file in place) and a byte offset in that file, at a record boundary.
struct WalPosition {
  std::uint64_t file_id = 0;
  std::uint64_t offset = 0;
  bool operator==(const WalPosition&) const = default;
};

// A mark: where the graph's log ends, and whether its records were being
// refused there (see RefusedGraphs).
struct WalMark {
  std::optional<WalPosition> position;  // none: the graph has no log
  // The count of records refused for the graph up to the mark; none when
  // its records were taken.
  std::optional<std::uint64_t> refused;
};

class WalService : public std::enable_shared_from_this<WalService> {
 public:
  struct Impl;
  // Starts the writer thread; throws std::system_error when it cannot.
  static std::shared_ptr<WalService> spawn(std::filesystem::path dir, WalFsyncPolicy policy,
                                           std::uint64_t capacity);
  ~WalService();

  // Never waits. A full queue drops the record (counted and warned); the
  // change stays in memory and reaches disk with the next snapshot.
  void append(std::string graph_key, WalBytes payload);
  // Waits for room in the queue, then until the record is on stable
  // storage. An error means the record may not be durable.
  ov::Status append_durable(std::string graph_key, WalBytes payload);

  WalTicket take_ticket(const std::string& graph_key) { return order_->take(graph_key); }
  // Hands the record over in ticket order (durable: waits as append_durable).
  void append(WalTicket ticket, WalBytes payload);
  ov::Status append_durable(WalTicket ticket, WalBytes payload);
  // The same, its outcome handed to `done` (on the writer's thread, or here)
  // instead of waited for; `done` always runs, exactly once.
  void append_durable_then(WalTicket ticket, WalBytes payload, std::function<void(ov::Status)> done);
  // Several records at one ticket's place, written as one group record
  // (a single one as itself) so that a crash keeps all or none of them;
  // never dropped for a full queue (the hand-over waits for room).
  // durable: waits until it is on stable storage.
  ov::Status append_batch(WalTicket ticket, std::vector<WalBytes> payloads, bool durable);

  // Where the graph's log ends after every request queued before, synced to
  // disk so that a snapshot may claim everything before it. An error when
  // the log could not be synced.
  ov::Result<WalMark> mark(const std::string& graph_key);
  // A record that fails (or whose log fails to sync) leaves the graph's
  // memory ahead of its log: its later records are refused until this is
  // called with the refused count of a mark whose snapshot is stored. The
  // refusal stays when a record was refused after that mark (its write is
  // not in the snapshot).
  ov::Status lift_refusal(const std::string& graph_key, std::uint64_t refused_at_mark);
  // Refuses the graph's later records (a write of it failed to be stored
  // elsewhere, e.g. in its snapshot).
  void refuse(const std::string& graph_key, const std::string& why);
  // The graphs refused so far.
  const RefusedGraphs& refused() const { return *refused_; }
  // Waits until every ticket of the graph issued so far has handed its
  // record over (or given its place up). With no new ticket issued
  // meanwhile, a mark taken afterwards covers every write applied before.
  void wait_tickets_settled(const std::string& graph_key) { order_->wait_settled(graph_key); }
  // Drops the bytes before offset; records appended after the mark stay.
  ov::Status truncate_prefix(const std::string& graph_key, std::uint64_t offset);
  // Closes and deletes the graph's log (after every record queued before).
  ov::Status purge(const std::string& graph_key);
  // Syncs the dirty logs, stops and joins the writer. Idempotent.
  void shutdown();

  std::uint64_t dropped() const;
  std::uint64_t capacity() const;
  WalFsyncPolicy policy() const;

 private:
  WalService() = default;
  std::unique_ptr<Impl> impl_;
  std::shared_ptr<RecordOrder> order_ = RecordOrder::create();
  std::shared_ptr<RefusedGraphs> refused_ = std::make_shared<RefusedGraphs>();
};

// The record operation: encodes and queues without waiting; a failed
// encoding is warned about and nothing is queued.
void wal_record_mutation(const std::shared_ptr<WalService>& wal, std::string_view graph_key,
                         const ov::method::Method& m);

}  // namespace ov::persist
