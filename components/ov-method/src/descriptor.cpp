#include "ov/method/descriptor.hpp"

namespace ov::method {

bool is_admin_scope(std::string_view scope) {
  return scope == "security:admin" || scope.starts_with("admin:");
}

std::string admin_denied_message(std::string_view agent_id, std::string_view scope) {
  std::string out = "ACCESS_DENIED: agent '";
  out += agent_id.empty() ? std::string_view("<anonymous>") : agent_id;
  out += "' lacks admin capability required for '";
  out += scope;
  out += "'";
  return out;
}

}  // namespace ov::method
