#include "server/state/server_state.hpp"

#include <cctype>

#include "ov/stream/metrics.hpp"
#include "ov/util/file_key.hpp"


namespace ov::server {

bool PermitPool::try_acquire() {
  uint64_t cur = available_.load();
  while (cur > 0) {
    if (available_.compare_exchange_weak(cur, cur - 1)) return true;
  }
  return false;
}

void PermitPool::release() { available_.fetch_add(1); }

std::shared_ptr<PermitPool> GraphPermitMap::get_or_create(std::string_view graph, uint64_t permits) {
  std::lock_guard g(mu_);
  auto it = pools_.find(std::string(graph));
  if (it != pools_.end()) return it->second;
  auto pool = std::make_shared<PermitPool>(permits);
  pools_.emplace(std::string(graph), pool);
  return pool;
}

size_t GraphPermitMap::size() const {
  std::lock_guard g(mu_);
  return pools_.size();
}

WriteGate::Ticket::~Ticket() {
  if (gate_) gate_->leave();
}

WriteGate::Ticket& WriteGate::Ticket::operator=(Ticket&& o) noexcept {
  if (this != &o) {
    if (gate_) gate_->leave();
    gate_ = o.gate_;
    o.gate_ = nullptr;
  }
  return *this;
}

std::optional<WriteGate::Ticket> WriteGate::try_enter() {
  std::lock_guard g(mu_);
  if (closed_) return std::nullopt;
  ++inside_;
  return Ticket(this);
}

void WriteGate::leave() {
  std::lock_guard g(mu_);
  if (--inside_ == 0) cv_.notify_all();
}

void WriteGate::close_and_drain() {
  std::unique_lock g(mu_);
  closed_ = true;
  cv_.wait(g, [&] { return inside_ == 0; });
}

bool WriteGate::closed() const {
  std::lock_guard g(mu_);
  return closed_;
}

uint64_t WriteGate::inside() const {
  std::lock_guard g(mu_);
  return inside_;
}

std::vector<GraphEntryRef> entries_of(const ServerState& s) {
  if (!s.registry) return {};
  return s.registry->collect_graph_entries();
}

std::vector<GraphEntryRef> collect_graph_entries(const StateHandle& state) {
  return state->read([](const ServerState& s) { return entries_of(s); });
}

Result<uint64_t> run_checkpoint(const persistence::BackendHandle& backend, const StateHandle& state) {
  auto mu = state->read([](const ServerState& s) { return s.checkpoint_lock; });
  std::lock_guard g(*mu);
  return backend->checkpoint(state);
}

AdmissionPermits::~AdmissionPermits() {
  for (auto& p : held_) p->release();
}

std::optional<AdmissionPermits> try_admit(const ServerState& state, std::string_view graph, bool is_write) {
  AdmissionPermits permits;
  // The global permit first, then the graph's; what was taken is given back
  // when the other is refused.
  if (state.inflight && state.graph_inflight && state.inflight->try_acquire()) {
    auto per_graph = state.graph_inflight->get_or_create(graph, state.per_graph_limit);
    if (per_graph->try_acquire()) {
      permits.held_ = {state.inflight, per_graph};
      return permits;
    }
    state.inflight->release();
  }
  if (!is_write && state.read_lane && state.read_lane->try_acquire()) {
    ov::stream::read_reserved_admitted_total_metric().inc();
    permits.held_ = {state.read_lane};
    return permits;
  }
  return std::nullopt;
}

}  // namespace ov::server

namespace ov::server::persistence {
std::string sanitize_file_component(std::string_view name) { return ov::util::sanitize_file_component(name); }
}  // namespace ov::server::persistence
