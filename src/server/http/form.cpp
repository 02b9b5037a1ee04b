#include "server/http/form.hpp"

#include "ov/codec/msgpack.hpp"

namespace ov::server::http {
namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

template <class Fn>
void for_each_piece(std::string_view text, Fn&& fn) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t amp = text.find('&', start);
    std::string_view piece = text.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!piece.empty()) fn(piece);
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
}
}  // namespace

std::string percent_decode_component(std::string_view in) {
  std::string bytes;
  bytes.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 && hex_value(in[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  return ov::codec::lossy_text(ov::codec::as_bytes(bytes));
}

std::vector<std::pair<std::string, std::string>> parse_query_pairs(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  for_each_piece(text, [&](std::string_view piece) {
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(percent_decode_component(piece), std::string());
    } else {
      out.emplace_back(percent_decode_component(piece.substr(0, eq)), percent_decode_component(piece.substr(eq + 1)));
    }
  });
  return out;
}

std::unordered_map<std::string, std::string> parse_query_string(std::string_view text) {
  std::unordered_map<std::string, std::string> out;
  for (auto& [k, v] : parse_query_pairs(text)) out[std::move(k)] = std::move(v);
  return out;
}

const std::string* query_param(const std::vector<std::pair<std::string, std::string>>& pairs, std::string_view name) {
  for (const auto& [k, v] : pairs)
    if (k == name) return &v;
  return nullptr;
}

std::optional<std::string> raw_query_value(std::string_view query, std::string_view name) {
  std::optional<std::string> found;
  for_each_piece(query, [&](std::string_view piece) {
    if (found) return;
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) return;
    if (piece.substr(0, eq) == name && eq + 1 < piece.size()) found = std::string(piece.substr(eq + 1));
  });
  return found;
}

std::string_view target_path(std::string_view target) { return target.substr(0, target.find('?')); }

std::string_view target_query(std::string_view target) {
  size_t q = target.find('?');
  return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

}  // namespace ov::server::http
