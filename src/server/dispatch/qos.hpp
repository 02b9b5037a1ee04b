// The optional quality-of-service gate of the native transport: shares a
// capacity between tenants and classes of work, never waits, and refuses
// at once with a BUSY text. Off unless ORVANE_QOS turns it on.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

namespace ov::server::dispatch {

struct QosSettings {
  std::uint64_t capacity = 256;
  std::uint64_t tenant_quota = 64;
  std::uint64_t read_reserve = 32;
  std::uint64_t write_reserve = 32;
};

enum class QosClass : std::uint8_t { Bulk = 0, Write = 1, Read = 2 };
enum class QosRejection : std::uint8_t { TenantQuota, FairShare, Reserved };

std::string_view qos_rejection_text(QosRejection r);

// The settings from the given values of ORVANE_QOS, ORVANE_QOS_CAPACITY and
// ORVANE_QOS_TENANT_QUOTA; none when the gate is off.
std::optional<QosSettings> qos_settings_from(const std::optional<std::string>& on,
                                             const std::optional<std::string>& capacity,
                                             const std::optional<std::string>& quota, unsigned processors);
// The same from this process's environment.
std::optional<QosSettings> load_qos_settings();

class QosState;

// Held by an admitted request until its reply is queued; releasing it
// (destruction) gives its counts back.
class QosTicket {
 public:
  QosTicket() = default;
  QosTicket(std::shared_ptr<QosState> s, std::string tenant) : state_(std::move(s)), tenant_(std::move(tenant)) {}
  QosTicket(QosTicket&& o) noexcept = default;
  QosTicket& operator=(QosTicket&& o) noexcept;
  ~QosTicket();

 private:
  void release();
  std::shared_ptr<QosState> state_;
  std::string tenant_;
};

// Thread-safe: the in-flight count is atomic, the per-tenant counts are
// under mu_.
class QosState : public std::enable_shared_from_this<QosState> {
 public:
  explicit QosState(QosSettings s) : settings_(s) {}
  std::variant<QosTicket, QosRejection> admit(std::string_view tenant, QosClass cls);
  std::uint64_t in_flight() const { return in_flight_.load(); }
  std::size_t tenant_count() const;
  const QosSettings& settings() const { return settings_; }

 private:
  friend class QosTicket;
  void release(const std::string& tenant);
  QosSettings settings_;
  std::atomic<std::uint64_t> in_flight_{0};
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::uint64_t> tenants_;  // under mu_
};

// The class of a request by its method index and write classification.
QosClass qos_class_of(std::uint32_t method_index, bool is_write);

// A gate from the ORVANE_QOS* settings, for a new server state; null when
// off.
std::shared_ptr<QosState> make_qos_gate();

}  // namespace ov::server::dispatch
