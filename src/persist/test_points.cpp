#include "persist/test_points.hpp"

#include <atomic>

namespace ov::persist::test_points {
namespace {
std::atomic<Handler> g_handler{nullptr};
}  // namespace

void install(Handler handler) { g_handler.store(handler, std::memory_order_release); }

Action reach(std::string_view point, std::string_view graph) {
  Handler h = g_handler.load(std::memory_order_acquire);
  return h ? h(point, graph) : Action::Proceed;
}

}  // namespace ov::persist::test_points
