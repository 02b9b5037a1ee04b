// The constant operation descriptor table: a scope label and six attributes
// per request method, indexed by the method's declaration index.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ov::method {

// Number of request methods; indexes run from 0 to kMethodCount - 1.
inline constexpr std::uint32_t kMethodCount = 351;

enum class WriteDomain : std::uint8_t { Graph, TimeSeries, KeyValue, Jobs, Blob, Broker, Other };
enum class AccessClass : std::uint8_t { Write, Coordinated, Read, Standalone };

struct OperationDescriptor {
  std::string_view scope;  // static text, "resource:action"
  WriteDomain write_domain = WriteDomain::Other;
  AccessClass access_class = AccessClass::Standalone;
  bool writes = false;
  bool idempotent = false;
  bool graph_backed = false;  // write_domain is Graph or Broker
  bool before_image = false;
};

// The row of a method index; an index of kMethodCount or more gives an
// empty descriptor (empty scope).
OperationDescriptor operation_descriptor(std::uint32_t index);

// True for "security:admin" and for every scope that begins with "admin:".
bool is_admin_scope(std::string_view scope);

// The refusal of the admin gate; an empty agent id reads "<anonymous>".
std::string admin_denied_message(std::string_view agent_id, std::string_view scope);

}  // namespace ov::method
