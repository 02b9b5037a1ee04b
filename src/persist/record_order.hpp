// The order of a graph's records: a store whose records must follow the
// order in which writes were applied hands each write a ticket while its
// write is the graph's latest (under the graph's apply-order lock, or under
// its topology lock in a coalesced batch), and the record goes to the store
// with the ticket later. However the committing threads race afterwards,
// the records of one graph reach the store in ticket order: a record waits
// here until every earlier ticket of its graph has been settled (its record
// handed over, or its place given up).
//
// Thread-safe. The hand-over of a record runs under this object's lock, on
// the thread that settles the last ticket before it, so hand-overs of one
// graph never overlap.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace ov::persist {

class RecordOrder;

// A place in one graph's record order. Dropping a ticket without a record
// gives its place up.
class WalTicket {
 public:
  WalTicket() = default;
  WalTicket(WalTicket&& o) noexcept;
  WalTicket& operator=(WalTicket&& o) noexcept;
  WalTicket(const WalTicket&) = delete;
  WalTicket& operator=(const WalTicket&) = delete;
  ~WalTicket();
  bool valid() const { return order_ != nullptr; }
  const std::string& key() const { return key_; }
  // The order that issued it; null when invalid.
  const RecordOrder* order() const { return order_.get(); }
  // Bytes the record carries after its request: what the write read that
  // replay could not read again (see encode_logged_inputs).
  const std::string& trailer() const { return trailer_; }
  void set_trailer(std::string bytes) { trailer_ = std::move(bytes); }

 private:
  friend class RecordOrder;
  std::shared_ptr<RecordOrder> order_;
  std::string key_;
  std::uint64_t seq_ = 0;
  std::string trailer_;
};

class RecordOrder : public std::enable_shared_from_this<RecordOrder> {
 public:
  static std::shared_ptr<RecordOrder> create();

  WalTicket take(const std::string& key);
  // Settles the ticket: `hand_over` (the record's hand-over to the store)
  // runs once every earlier ticket of the key is settled, possibly on
  // another thread. An empty one gives the place up.
  void settle(WalTicket ticket, std::function<void()> hand_over);
  // Waits until every ticket of the key issued so far is settled. With no
  // ticket issued meanwhile (the caller holds the graph's apply-order lock),
  // every write applied before has then been handed to the store.
  void wait_settled(const std::string& key);

 private:
  RecordOrder() = default;
  friend class WalTicket;
  void settle(const std::string& key, std::uint64_t seq, std::function<void()> hand_over);

  struct Sequence {
    std::uint64_t next_issue = 0;
    std::uint64_t next_emit = 0;
    std::map<std::uint64_t, std::function<void()>> pending;  // settled out of order
  };
  std::mutex m_;
  std::condition_variable settled_;  // a graph's sequence ran dry
  std::unordered_map<std::string, Sequence> seqs_;
};

}  // namespace ov::persist
