// What the server knows about each request method, one row per method at
// the method's declaration index. The rows are declared on the methods'
// own lines in defs/method.ovdef and generated into method_facts.inc; a
// new method or a new fact is a change there, never a list kept here or in
// a handler.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ov::method {

enum class WriteDomain : std::uint8_t { Graph, TimeSeries, KeyValue, Jobs, Blob, Broker, Other };
enum class AccessClass : std::uint8_t { Write, Coordinated, Read, Standalone };

// Which code answers the method.
enum class HandlerFamily : std::uint8_t {
  Own,      // its own handler, by the dispatcher's route switch
  Gateway,  // a mutation applied by the mutation gateway
  Query,    // a mutation its query-language or RDF-store handler applies
  Admin,    // a cluster admin operation, run on the blocking pool
};

// When a request counts as a write for access control and admission.
enum class WriteRule : std::uint8_t {
  Never,
  Recorded,   // always, and the operation is recorded with the persistence backend
  Always,     // always, not recorded as such
  Writeback,  // when its params' writeback flag is set (some also look at the algorithm)
  Text,       // when its query text writes
};

struct OperationDescriptor {
  std::string_view scope;  // static text, "resource:action"
  WriteDomain write_domain = WriteDomain::Other;
  AccessClass access_class = AccessClass::Standalone;
  bool writes = false;
  bool idempotent = false;
  bool before_image = false;  // the gateway keeps the prior state for undo
  bool journaled = true;      // the gateway journals the applied write
  HandlerFamily family = HandlerFamily::Own;
  bool unbuilt = false;  // its provider is not part of this build: refused as not available
  WriteRule write_rule = WriteRule::Never;

  constexpr bool graph_backed() const {
    return write_domain == WriteDomain::Graph || write_domain == WriteDomain::Broker;
  }
  // A mutation, named after its method in metrics and journals.
  constexpr bool mutation() const { return family == HandlerFamily::Gateway || family == HandlerFamily::Query; }
};

// kMethodCount (indexes run from 0 to kMethodCount - 1) and kMethodFacts.
#include "ov/method/method_facts.inc"

// The row of a method index; an index of kMethodCount or more gives an
// empty descriptor (empty scope).
constexpr OperationDescriptor operation_descriptor(std::uint32_t index) {
  return index < kMethodCount ? kMethodFacts[index] : OperationDescriptor{};
}

// True for "security:admin" and for every scope that begins with "admin:".
bool is_admin_scope(std::string_view scope);

// The refusal of the admin gate; an empty agent id reads "<anonymous>".
std::string admin_denied_message(std::string_view agent_id, std::string_view scope);

}  // namespace ov::method
