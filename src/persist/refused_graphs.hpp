// Graphs whose memory is ahead of their store: a durable commit of theirs
// failed, so the write it carried is applied in memory but not stored. A
// later record stored on top of it would describe a state the store never
// held (a compare-and-set decided against the lost value), so the store
// refuses the graph's records, and the mutation path its writes, until a
// checkpoint has stored the graph's whole state again.
//
// The writer threads decide; this set publishes their decisions to the
// request threads. Thread-safe; a lookup while no graph is refused is one
// atomic load.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ov::persist {

// Thread-safe: the map is under m_; count_ lets the common case (nothing
// refused) answer without the lock.
class RefusedGraphs {
 public:
  // Refuses the graph's writes; `why` is the failure that left it behind.
  // The first failure is kept while the graph stays refused.
  void refuse(const std::string& graph_key, const std::string& why);
  void lift(const std::string& graph_key);
  // The graph is gone (deleted): nothing of it is left to refuse.
  void forget(const std::string& graph_key);
  // The failure, while the graph is refused.
  std::optional<std::string> reason(std::string_view graph_key) const;

 private:
  std::atomic<std::size_t> count_{0};
  mutable std::mutex m_;
  std::map<std::string, std::string, std::less<>> why_;
};

// The error of a record refused for its graph's earlier failure.
std::string refused_record_error(std::string_view why);

}  // namespace ov::persist
