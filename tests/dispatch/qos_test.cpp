#include <gtest/gtest.h>

#include <vector>

#include "server/dispatch/qos.hpp"

namespace d = ov::server::dispatch;

namespace {
std::optional<std::string> s(const char* v) { return v ? std::optional<std::string>(v) : std::nullopt; }

bool admitted(const std::variant<d::QosTicket, d::QosRejection>& r) { return std::holds_alternative<d::QosTicket>(r); }
d::QosRejection why(const std::variant<d::QosTicket, d::QosRejection>& r) { return std::get<d::QosRejection>(r); }
}  // namespace

TEST(QosGate, Settings) {
  EXPECT_FALSE(d::qos_settings_from(std::nullopt, s(nullptr), s(nullptr), 8));
  EXPECT_FALSE(d::qos_settings_from(s("0"), s(nullptr), s(nullptr), 8));
  EXPECT_FALSE(d::qos_settings_from(s("enabled"), s(nullptr), s(nullptr), 8));
  auto on = d::qos_settings_from(s("  TRUE "), s(nullptr), s(nullptr), 16);
  ASSERT_TRUE(on);
  EXPECT_EQ(on->capacity, 1024u);
  EXPECT_EQ(on->tenant_quota, 256u);
  EXPECT_EQ(on->read_reserve, 128u);
  EXPECT_EQ(d::qos_settings_from(s("1"), s(nullptr), s(nullptr), 0)->capacity, 256u);
  EXPECT_EQ(d::qos_settings_from(s("1"), s(nullptr), s(nullptr), 1000)->capacity, 8192u);
  EXPECT_EQ(d::qos_settings_from(s("on"), s("0"), s(nullptr), 2)->capacity, 256u);
  EXPECT_EQ(d::qos_settings_from(s("on"), s("abc"), s(nullptr), 2)->capacity, 256u);
  EXPECT_EQ(d::qos_settings_from(s("on"), s("+300"), s(nullptr), 2)->capacity, 300u);
  EXPECT_EQ(d::qos_settings_from(s("on"), s(" 300"), s(nullptr), 2)->capacity, 256u);
  auto three = d::qos_settings_from(s("yes"), s("3"), s(nullptr), 2);
  EXPECT_EQ(three->tenant_quota, 1u);
  EXPECT_EQ(three->read_reserve, 1u);
  EXPECT_EQ(three->write_reserve, 1u);
}

TEST(QosGate, CapacityThreeBands) {
  auto gate = std::make_shared<d::QosState>(*d::qos_settings_from(s("1"), s("3"), s(nullptr), 2));
  // Bulk only while nothing is out.
  std::vector<d::QosTicket> held;
  {
    auto b = gate->admit("t0", d::QosClass::Bulk);
    ASSERT_TRUE(admitted(b));
  }
  EXPECT_EQ(gate->in_flight(), 0u);
  held.push_back(std::get<d::QosTicket>(gate->admit("t1", d::QosClass::Read)));
  EXPECT_EQ(why(gate->admit("t2", d::QosClass::Bulk)), d::QosRejection::Reserved);
  // One ticket per tenant.
  EXPECT_EQ(why(gate->admit("t1", d::QosClass::Read)), d::QosRejection::TenantQuota);
  held.push_back(std::get<d::QosTicket>(gate->admit("t2", d::QosClass::Write)));
  EXPECT_EQ(why(gate->admit("t3", d::QosClass::Write)), d::QosRejection::Reserved);
  held.push_back(std::get<d::QosTicket>(gate->admit("t3", d::QosClass::Read)));
  EXPECT_EQ(why(gate->admit("t4", d::QosClass::Read)), d::QosRejection::Reserved);
  held.clear();
  EXPECT_EQ(gate->in_flight(), 0u);
  EXPECT_EQ(gate->tenant_count(), 0u);
}

TEST(QosGate, FairShareBandForWrites) {
  d::QosSettings st{.capacity = 8, .tenant_quota = 8, .read_reserve = 2, .write_reserve = 2};
  auto gate = std::make_shared<d::QosState>(st);
  std::vector<d::QosTicket> held;
  for (int i = 0; i < 4; ++i) held.push_back(std::get<d::QosTicket>(gate->admit("a", d::QosClass::Write)));
  // Load 4 is in the band [4, 6): tenant a holds 4, two active tenants -> share 4.
  held.push_back(std::get<d::QosTicket>(gate->admit("b", d::QosClass::Read)));
  EXPECT_EQ(why(gate->admit("a", d::QosClass::Write)), d::QosRejection::FairShare);
  EXPECT_TRUE(admitted(gate->admit("b", d::QosClass::Write)));
  EXPECT_EQ(d::qos_rejection_text(d::QosRejection::FairShare),
            "BUSY: QoS tenant fair-share reached under contention, retry with backoff");
}
