// Configuration of the natural-language query endpoint: environment
// settings over the per-user configuration file over built-in defaults.
// Only the names of the variables holding keys are kept, never keys.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ov::server {

struct NlOAuth2Config {
  std::string token_url;
  std::string client_id;
  std::string client_secret_env;
  std::optional<std::string> scope;
  bool basic_auth = false;
  bool operator==(const NlOAuth2Config&) const = default;
};

struct NlEndpointConfig {
  std::string endpoint;
  std::string model = "gpt-4o-mini";
  std::vector<std::pair<std::string, std::string>> headers;  // name order
  std::optional<std::string> api_key_env;
  std::optional<std::string> tls_ca_path;
  std::optional<NlOAuth2Config> oauth2;
  bool tls_insecure = false;
};

// The environment as this loader reads it (absent or empty values unset).
struct NlEnv {
  std::optional<std::string> endpoint, model, api_key_env, tls_insecure, tls_ca, xdg_config_home, home;
};
NlEnv nl_env_from_process();

NlEndpointConfig load_nl_endpoint_config(const NlEnv& env);
NlEndpointConfig load_nl_endpoint_config();

// Read once per process, the first time a planner is wanted; none when no
// endpoint is configured (natural-language queries are then unavailable).
const std::optional<NlEndpointConfig>& default_nl_endpoint();

// The settings of one configuration-file text (defaults for what it lacks).
NlEndpointConfig nl_config_from_file_text(const std::string& text);
// The commented template written when no file exists.
std::string nl_config_template();

}  // namespace ov::server
