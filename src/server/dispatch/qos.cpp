#include "server/dispatch/qos.hpp"
#include "ov/util/text.hpp"

#include <algorithm>
#include <cctype>

#include "platform/platform.hpp"
#include "server/config/settings.hpp"
#include "server/config/settings_table.hpp"

namespace ov::server::dispatch {

namespace {

// Digits only, an optional leading '+'; 0 counts as not given.
std::optional<std::uint64_t> parse_count(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  auto n = ov::util::parse_unsigned_decimal(*v);
  if (!n || *n == 0) return std::nullopt;
  return n;
}

std::uint64_t sub0(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

std::string_view qos_rejection_text(QosRejection r) {
  switch (r) {
    case QosRejection::TenantQuota: return "BUSY: QoS per-tenant quota exhausted, retry with backoff";
    case QosRejection::FairShare: return "BUSY: QoS tenant fair-share reached under contention, retry with backoff";
    case QosRejection::Reserved: return "BUSY: QoS capacity reserved for higher priority, retry with backoff";
  }
  return "";
}

std::optional<QosSettings> qos_settings_from(const std::optional<std::string>& on,
                                             const std::optional<std::string>& capacity,
                                             const std::optional<std::string>& quota, unsigned processors) {
  if (!on) return std::nullopt;
  std::string t = *on;
  auto ws = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!t.empty() && ws(t.back())) t.pop_back();
  std::size_t i = 0;
  while (i < t.size() && ws(t[i])) ++i;
  t.erase(0, i);
  for (auto& c : t) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (t != "1" && t != "on" && t != "yes" && t != "true") return std::nullopt;
  QosSettings s;
  std::uint64_t def = processors == 0 ? 256 : std::clamp<std::uint64_t>(64ull * processors, 256, 8192);
  s.capacity = parse_count(capacity).value_or(def);
  s.tenant_quota = parse_count(quota).value_or(std::max<std::uint64_t>(s.capacity / 4, 1));
  s.read_reserve = std::max<std::uint64_t>(s.capacity / 8, 1);
  s.write_reserve = std::max<std::uint64_t>(s.capacity / 8, 1);
  return s;
}

std::optional<QosSettings> load_qos_settings() {
  return qos_settings_from(setting_text("ORVANE_QOS"), setting_text("ORVANE_QOS_CAPACITY"),
                           setting_text("ORVANE_QOS_TENANT_QUOTA"), ov::platform::processor_count());
}

QosTicket& QosTicket::operator=(QosTicket&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
    tenant_ = std::move(o.tenant_);
  }
  return *this;
}

QosTicket::~QosTicket() { release(); }

void QosTicket::release() {
  if (auto s = std::move(state_)) s->release(tenant_);
  state_.reset();
}

std::variant<QosTicket, QosRejection> QosState::admit(std::string_view tenant, QosClass cls) {
  const auto& st = settings_;
  std::uint64_t count = 0;
  bool has_entry = false;
  {
    std::lock_guard g(mu_);
    if (auto it = tenants_.find(std::string(tenant)); it != tenants_.end()) {
      count = it->second;
      has_entry = true;
    }
  }
  if (count >= st.tenant_quota) return QosRejection::TenantQuota;
  const std::uint64_t load = in_flight_.load();
  const std::uint64_t write_limit = sub0(st.capacity, st.read_reserve);
  const std::uint64_t bulk_limit = sub0(write_limit, st.write_reserve);
  switch (cls) {
    case QosClass::Read:
      if (load >= st.capacity) return QosRejection::Reserved;
      break;
    case QosClass::Bulk:
      if (load >= bulk_limit) return QosRejection::Reserved;
      break;
    case QosClass::Write: {
      if (load >= write_limit) return QosRejection::Reserved;
      if (load >= bulk_limit) {
        std::uint64_t active = tenant_count() + (has_entry ? 0 : 1);
        std::uint64_t share = std::max<std::uint64_t>(st.capacity / std::max<std::uint64_t>(active, 1), 1);
        if (count >= share) return QosRejection::FairShare;
      }
      break;
    }
  }
  in_flight_.fetch_add(1);
  {
    std::lock_guard g(mu_);
    ++tenants_[std::string(tenant)];
  }
  return QosTicket(shared_from_this(), std::string(tenant));
}

void QosState::release(const std::string& tenant) {
  in_flight_.fetch_sub(1);
  std::lock_guard g(mu_);
  auto it = tenants_.find(tenant);
  if (it == tenants_.end()) return;
  if (it->second <= 1)
    tenants_.erase(it);
  else
    --it->second;
}

std::size_t QosState::tenant_count() const {
  std::lock_guard g(mu_);
  return tenants_.size();
}

QosClass qos_class_of(std::uint32_t method_index, bool is_write) {
  // GetNodes (3) and ClearGraph (58): the whole-graph operations.
  if (method_index == 3 || method_index == 58) return QosClass::Bulk;
  return is_write ? QosClass::Write : QosClass::Read;
}

std::shared_ptr<QosState> make_qos_gate() {
  auto s = load_qos_settings();
  return s ? std::make_shared<QosState>(*s) : nullptr;
}

}  // namespace ov::server::dispatch
