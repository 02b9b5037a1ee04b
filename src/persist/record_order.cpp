#include "persist/record_order.hpp"

namespace ov::persist {

WalTicket::WalTicket(WalTicket&& o) noexcept
    : order_(std::move(o.order_)), key_(std::move(o.key_)), seq_(o.seq_), trailer_(std::move(o.trailer_)) {
  o.order_.reset();
}

WalTicket& WalTicket::operator=(WalTicket&& o) noexcept {
  if (this != &o) {
    if (order_) order_->settle(key_, seq_, nullptr);
    order_ = std::move(o.order_);
    key_ = std::move(o.key_);
    seq_ = o.seq_;
    trailer_ = std::move(o.trailer_);
    o.order_.reset();
  }
  return *this;
}

WalTicket::~WalTicket() {
  if (order_) order_->settle(key_, seq_, nullptr);
}

std::shared_ptr<RecordOrder> RecordOrder::create() { return std::shared_ptr<RecordOrder>(new RecordOrder()); }

WalTicket RecordOrder::take(const std::string& key) {
  WalTicket t;
  std::lock_guard g(m_);
  t.order_ = shared_from_this();
  t.key_ = key;
  t.seq_ = seqs_[key].next_issue++;
  return t;
}

void RecordOrder::settle(WalTicket ticket, std::function<void()> hand_over) {
  if (ticket.order_.get() != this) {
    // Not one of ours (or invalid): nothing to wait for.
    if (hand_over) hand_over();
    return;
  }
  ticket.order_.reset();
  settle(ticket.key_, ticket.seq_, std::move(hand_over));
}

void RecordOrder::settle(const std::string& key, std::uint64_t seq, std::function<void()> hand_over) {
  std::lock_guard g(m_);
  auto it = seqs_.find(key);
  if (it == seqs_.end()) return;
  Sequence& s = it->second;
  s.pending.emplace(seq, std::move(hand_over));
  // Hand over every record whose predecessors are all settled.
  while (!s.pending.empty() && s.pending.begin()->first == s.next_emit) {
    std::function<void()> next = std::move(s.pending.begin()->second);
    s.pending.erase(s.pending.begin());
    ++s.next_emit;
    if (next) next();
  }
  if (s.pending.empty() && s.next_emit == s.next_issue) {
    seqs_.erase(it);
    settled_.notify_all();
  }
}

void RecordOrder::wait_settled(const std::string& key) {
  std::unique_lock g(m_);
  settled_.wait(g, [&] { return seqs_.find(key) == seqs_.end(); });
}

}  // namespace ov::persist
