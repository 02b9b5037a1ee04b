#include "server/services/nl_config.hpp"

#include <nlohmann/json.hpp>

#include <cctype>
#include <fstream>
#include <sstream>

#include "server/config/settings.hpp"
#include "server/config/settings_table.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace ov::server {
namespace {
constexpr size_t kMaxConfigBytes = 1 << 20;  // a configuration file larger than this is ignored

std::optional<std::string> non_empty(std::optional<std::string> v) {
  if (v && v->empty()) return std::nullopt;
  return v;
}
std::string lower_trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  std::string out;
  for (char c : s) out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return out;
}

NlEndpointConfig from_section(const json& sec) {
  NlEndpointConfig c;
  c.model.clear();
  if (!sec.is_object()) return c;
  auto str = [&](const char* k) -> const std::string* {
    auto it = sec.find(k);
    return (it != sec.end() && it->is_string()) ? it->get_ptr<const std::string*>() : nullptr;
  };
  if (auto s = str("endpoint")) c.endpoint = *s;
  if (auto s = str("model")) c.model = *s;
  if (auto s = str("api_key_env")) c.api_key_env = *s;
  if (auto it = sec.find("headers"); it != sec.end() && it->is_object()) {
    for (auto h = it->begin(); h != it->end(); ++h)  // nlohmann keeps object members in name order
      if (h.value().is_string()) c.headers.emplace_back(h.key(), h.value().get<std::string>());
  }
  if (auto it = sec.find("tls_insecure"); it != sec.end() && it->is_boolean()) c.tls_insecure = it->get<bool>();
  if (auto s = str("tls_ca_path"); s && !s->empty()) c.tls_ca_path = *s;
  if (auto it = sec.find("oauth2"); it != sec.end() && it->is_object()) {
    const json& o = *it;
    auto ostr = [&](const char* k) -> const std::string* {
      auto f = o.find(k);
      return (f != o.end() && f->is_string()) ? f->get_ptr<const std::string*>() : nullptr;
    };
    auto url = ostr("token_url");
    auto id = ostr("client_id");
    auto secret_env = ostr("client_secret_env");
    if (url && !url->empty() && id && secret_env) {
      NlOAuth2Config a{*url, *id, *secret_env, std::nullopt, false};
      if (auto sc = ostr("scope"); sc && !sc->empty()) a.scope = *sc;
      if (auto st = ostr("auth_style")) a.basic_auth = lower_trim(*st) == "basic" && st->size() == 5;
      c.oauth2 = std::move(a);
    }
  }
  return c;
}

std::optional<std::string> read_small_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string out;
  char buf[8192];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    out.append(buf, static_cast<size_t>(in.gcount()));
    if (out.size() > kMaxConfigBytes) return std::nullopt;
  }
  return out;
}
}  // namespace

NlEnv nl_env_from_process() {
  NlEnv e;
  e.endpoint = non_empty(setting_text("ORVANE_NL_ENDPOINT"));
  e.model = non_empty(setting_text("ORVANE_NL_MODEL"));
  e.api_key_env = non_empty(setting_text("ORVANE_NL_API_KEY_ENV"));
  e.tls_insecure = non_empty(setting_text("ORVANE_NL_TLS_INSECURE"));
  e.tls_ca = non_empty(setting_text("ORVANE_NL_TLS_CA"));
  e.xdg_config_home = non_empty(env_value("XDG_CONFIG_HOME"));
  e.home = non_empty(env_value("HOME"));
  return e;
}

NlEndpointConfig nl_config_from_file_text(const std::string& text) {
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    NlEndpointConfig c;
    if (doc.is_discarded()) return c;
    c.model.clear();
    return c;
  }
  if (auto it = doc.find("nl_query"); it != doc.end()) return from_section(*it);
  if (auto it = doc.find("llm"); it != doc.end()) return from_section(*it);
  return from_section(doc);
}

std::string nl_config_template() {
  json nl = json::object();
  nl["_comment"] =
      "orvane CONCEPT:OV-KG.query.fence-stripper — set `endpoint` to an OpenAI-compatible /chat/completions URL to "
      "enable the NL query surface (Method::NlQuery + /nl). `api_key_env` names the env var holding the bearer key "
      "(empty for a local keyless endpoint).";
  nl["_headers_comment"] =
      "Optional `headers`: a string→string map sent on every request (e.g. {\"X-Client-Id\": \"my-service\"} for a "
      "gateway that requires a static client-id header).";
  nl["_oauth2_comment"] =
      "Optional `oauth2` client-credentials block minting a short-lived bearer instead of a static key: "
      "{\"token_url\": \"...\", \"client_id\": \"...\", \"client_secret_env\": \"NL_OAUTH_CLIENT_SECRET\", "
      "\"scope\": \"api://x/.default\", \"auth_style\": \"basic\"}. `auth_style` basic ⇒ HTTP Basic at the token "
      "endpoint; the secret is read from the named env var, never stored in this file.";
  nl["_tls_comment"] =
      "Optional per-endpoint TLS: `tls_insecure` (bool) accepts a self-signed cert on a trusted internal endpoint; "
      "`tls_ca_path` trusts an extra PEM CA bundle. Also settable via ORVANE_NL_TLS_INSECURE / ORVANE_NL_TLS_CA.";
  nl["api_key_env"] = "OPENAI_API_KEY";
  nl["endpoint"] = "";
  nl["model"] = "gpt-4o-mini";
  json doc = json::object();
  doc["nl_query"] = nl;
  return doc.dump(2);
}

NlEndpointConfig load_nl_endpoint_config(const NlEnv& env) {
  std::vector<fs::path> candidates;
  if (env.xdg_config_home) candidates.push_back(fs::path(*env.xdg_config_home) / "quillmoor/config.json");
  if (env.home) {
    candidates.push_back(fs::path(*env.home) / ".config/quillmoor/config.json");
    candidates.push_back(fs::path(*env.home) / ".local/share/quillmoor/config.json");
  }
  std::optional<fs::path> found;
  for (const auto& c : candidates) {
    std::error_code ec;
    if (fs::is_regular_file(c, ec)) {
      found = c;
      break;
    }
  }
  NlEndpointConfig cfg;
  if (found) {
    if (auto text = read_small_file(*found)) cfg = nl_config_from_file_text(*text);
  } else if (env.home) {
    fs::path dir = fs::path(*env.home) / ".config/quillmoor";
    fs::path file = dir / "config.json";
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(file, ec))) {
      fs::create_directories(dir, ec);
      if (!ec) {
        std::ofstream out(file, std::ios::binary);
        out << nl_config_template();
      }
    }
  }
  if (env.endpoint) cfg.endpoint = *env.endpoint;
  if (env.model) cfg.model = *env.model;
  if (env.api_key_env) cfg.api_key_env = *env.api_key_env;
  if (env.tls_insecure) {
    std::string v = lower_trim(*env.tls_insecure);
    cfg.tls_insecure = v == "1" || v == "on" || v == "yes" || v == "true";
  }
  if (env.tls_ca) cfg.tls_ca_path = *env.tls_ca;
  if (cfg.model.empty()) cfg.model = "gpt-4o-mini";
  return cfg;
}

NlEndpointConfig load_nl_endpoint_config() { return load_nl_endpoint_config(nl_env_from_process()); }

const std::optional<NlEndpointConfig>& default_nl_endpoint() {
  static const std::optional<NlEndpointConfig> v = []() -> std::optional<NlEndpointConfig> {
    NlEndpointConfig c = load_nl_endpoint_config();
    std::string_view e = c.endpoint;
    while (!e.empty() && std::isspace(static_cast<unsigned char>(e.front()))) e.remove_prefix(1);
    while (!e.empty() && std::isspace(static_cast<unsigned char>(e.back()))) e.remove_suffix(1);
    if (e.empty()) return std::nullopt;
    return c;
  }();
  return v;
}

}  // namespace ov::server
