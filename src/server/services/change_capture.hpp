// Change capture: per graph, an in-memory window of the most recent node and
// edge changes with a sequence number each, the continuous aggregates kept
// over a graph's nodes, and the triggers matched against every change with
// the log of their firings. Nothing here is durable: it starts empty at
// every start of the server.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ov/codec/msgpack.hpp"
#include "ov/method/method.hpp"
#include "ov/server/server_records.hpp"
#include "ov/util/result.hpp"
#include "server/state/server_state.hpp"

namespace ov::core {
class DoxalGraph;
}

namespace ov::server {

using CdcBytes = std::vector<std::uint8_t>;

// The reply and stored forms are declared records (defs/server.ovdef).
using records::CdcBatch;
using records::CdcKind;
using records::CdcRecord;
using records::ContinuousQueryState;
using records::FiredTrigger;
using records::TriggerInfo;

std::string_view cdc_kind_name(CdcKind k);
// "add", "remove" or "update": the word triggers match on.
std::string_view cdc_op_word(CdcKind k);

// The state of a node or edge taken before a write is applied.
struct BeforeImage {
  bool edge = false;
  std::string node_id;    // the node, or the edge's source
  std::string target_id;  // edges only
  std::optional<CdcBytes> properties;
};

struct ContinuousQuerySpec {
  enum class Agg : std::uint8_t { Count, Sum };
  std::string graph;
  std::string label;  // empty: every node
  Agg agg = Agg::Count;
  std::string field;  // Sum only
};

// Wakes every waiter armed before a notification. A waiter takes a ticket
// before it reads, so a change recorded between its read and its wait still
// wakes it.
class CdcNotifier {
 public:
  std::uint64_t arm() const;
  // True when notified after `ticket` was taken; false on timeout. None
  // waits without limit.
  bool wait(std::uint64_t ticket, std::optional<std::chrono::milliseconds> timeout) const;
  void notify();
  // Ends every wait, present and future (server shutdown).
  void close();

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::uint64_t generation_ = 0;
  bool closed_ = false;
};

inline constexpr std::size_t kDefaultCdcRingCapacity = 65536;
// ORVANE_CDC_RING: an unsigned decimal with an optional "+"; anything else,
// 0 or unset gives the default.
std::size_t parse_cdc_ring_capacity(const char* text);

class ChangeCaptureHub {
 public:
  explicit ChangeCaptureHub(std::size_t capacity = kDefaultCdcRingCapacity);

  std::size_t capacity() const { return capacity_; }

  // Appends one record (sequence numbers per graph from 0), folds it into
  // the graph's continuous queries, fires matching triggers and wakes the
  // graph's watchers; returns the record's sequence number.
  std::uint64_t append(std::string_view graph, CdcKind kind, std::string node_id, std::string target_id,
                       std::optional<CdcBytes> before, std::optional<CdcBytes> after);
  // Empties the graph's window and fired log, restarts its numbering at 0,
  // zeroes its continuous queries and wakes its watchers.
  void on_graph_cleared(std::string_view graph);

  // Records with seq >= from_seq, oldest first, at most `limit` (0: 1024).
  ov::Result<std::vector<CdcRecord>> read(std::string_view graph, std::uint64_t from_seq, std::uint32_t limit) const;
  // The same, keeping only records of `label` when it is not empty, with
  // the cursor to use next.
  ov::Result<CdcBatch> watch_read(std::string_view graph, std::uint64_t from_seq, std::string_view label,
                                  std::uint32_t limit) const;
  // The sequence number the graph's next record gets (0 without a ring).
  std::uint64_t head_seq(std::string_view graph) const;
  // The graph's notifier; creates an empty ring when the graph has none.
  std::shared_ptr<CdcNotifier> notifier(std::string_view graph);
  std::vector<FiredTrigger> fired_triggers(std::string_view graph, std::uint64_t from_seq,
                                           std::uint32_t limit) const;

  void register_continuous_query(std::string name, ContinuousQuerySpec spec, double initial);
  std::optional<ContinuousQueryState> read_continuous_query(std::string_view name) const;
  bool drop_continuous_query(std::string_view name);

  void register_trigger(std::string name, std::string graph, std::string label, std::string op, CdcBytes action);
  bool drop_trigger(std::string_view name);
  std::vector<TriggerInfo> list_triggers(std::string_view graph) const;

  // Shutdown: wakes every Watch and lets no new one wait, so no request
  // holds the server up.
  void close();

 private:
  struct Ring {
    std::deque<CdcRecord> records;
    std::deque<FiredTrigger> fired;
    std::shared_ptr<CdcNotifier> notifier = std::make_shared<CdcNotifier>();
    std::uint64_t next_seq = 0;
    std::uint64_t oldest_seq = 0;
    std::uint64_t next_fire_seq = 0;
  };
  struct Query {
    ContinuousQuerySpec spec;
    double value = 0;
    std::uint64_t next_seq = 0;
  };
  struct Trigger {
    std::string graph, label, op;
    CdcBytes action;
    std::uint64_t fire_count = 0;
  };

  // The graph's ring, created when missing; R held.
  Ring& ring_for(std::string_view graph);

  std::size_t capacity_;
  bool closed_ = false;          // under R
  mutable std::mutex rings_mu_;  // R
  std::map<std::string, Ring, std::less<>> rings_;
  mutable std::mutex queries_mu_;  // Q; taken inside R, never with T
  std::map<std::string, Query, std::less<>> queries_;
  mutable std::mutex triggers_mu_;  // T; taken inside R, never with Q
  std::map<std::string, Trigger, std::less<>> triggers_;
};

// The hub of a new server, its ring capacity from ORVANE_CDC_RING.
std::shared_ptr<ChangeCaptureHub> create_change_capture_hub();

// The label of a change: "type", "node_type" or "label" of the image's
// property map, the first that holds a string; empty otherwise.
std::string cdc_label_of(const CdcBytes& props);

// A property as a number (any numeric kind); 0 when the bytes do not decode,
// are not a map, lack the key or hold something else under it.
double cdc_numeric_property(const CdcBytes& props, std::string_view key);

// Before images exist for AddNode, RemoveNode, CompareAndSetNodeFields (the
// node) and AddEdge, RemoveEdge (the first edge stored for the pair); none
// for every other request.
std::optional<BeforeImage> read_mutation_before_image(const ov::core::DoxalGraph& g, const ov::method::Method& m);

// Records the change of one applied request: AddNode, RemoveNode,
// CompareAndSetNodeFields, AddEdge and RemoveEdge give one record each
// (when their before image was taken); ClearGraph resets the graph's
// capture state; every other request records nothing.
void record_cdc_event(ChangeCaptureHub& hub, const ov::core::DoxalGraph& g, std::string_view graph,
                      const ov::method::Method& m, const std::optional<BeforeImage>& before);

// The capture of one gateway write: the server's hub (null without one)
// and the before image, read before the write is applied, for the
// operations whose descriptor asks for one.
struct CdcCapture {
  std::shared_ptr<ChangeCaptureHub> hub;
  std::optional<BeforeImage> before;
};
CdcCapture begin_cdc_capture(const StateHandle& state, const ov::core::DoxalGraph& g, const ov::method::Method& m);
// After a successful (and, in authoritative mode, durable) write.
void finish_cdc_capture(const CdcCapture& c, const ov::core::DoxalGraph& g, std::string_view graph,
                        const ov::method::Method& m);

// The MessagePack reply forms (named maps).
CdcBytes encode_cdc_record_list(const std::vector<CdcRecord>& records);
CdcBytes encode_cdc_batch(const CdcBatch& batch);
CdcBytes encode_continuous_query_state(const ContinuousQueryState& s);
CdcBytes encode_trigger_list(const std::vector<TriggerInfo>& triggers);
CdcBytes encode_fired_trigger_list(const std::vector<FiredTrigger>& fired);

// A spec as a named map or a three-element array (graph, label, agg); label
// may be left out (every node); agg is "Count" or {"Sum": {"field": ...}}
// (or {"Sum": [field]}).
ov::Result<ContinuousQuerySpec> decode_continuous_query_spec(ov::codec::ByteView bytes);

}  // namespace ov::server
