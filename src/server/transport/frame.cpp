#include "server/transport/frame.hpp"

#include <string_view>

#include "ov/codec/msgpack.hpp"
#include "ov/util/log.hpp"

namespace ov::server::transport {

namespace codec = ov::codec;
using codec::Family;
using codec::Head;
using codec::Reader;

namespace {

constexpr std::string_view kLogTarget = "orvane::server::transport";

std::string_view as_text(codec::ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// The accepted operation names, for "unknown variant" errors.
const std::string& variant_list() {
  static const std::string list = [] {
    std::string s = "one of ";
    for (std::uint32_t i = 0; i < ov::method::kMethodCount; ++i) {
      if (i) s += ", ";
      s += '`';
      s += ov::method::method_name(i);
      s += '`';
    }
    return s;
  }();
  return list;
}

ov::Result<std::uint32_t> index_of_name(std::string_view name) {
  if (auto i = ov::method::method_index(name)) return *i;
  return ov::Error("unknown variant `" + std::string(name) + "`, expected " + variant_list());
}

// The "method" value: a name, or a one-entry map {name or index: nil / {}}.
ov::Result<std::uint32_t> resolve_method(codec::ByteView value) {
  Reader r(value);
  OV_ASSIGN_OR_RETURN(Head h, r.read_head());
  if (h.family == Family::Str) {
    OV_ASSIGN_OR_RETURN(codec::ByteView body, r.read_body(h.len));
    return index_of_name(as_text(body));
  }
  if (h.family != Family::Map) return r.refuse(h, "string or map");
  if (h.len != 1)
    return ov::Error("invalid value: map with " + std::to_string(h.len) + " entries, expected map with a single key");
  OV_TRY(r.enter());
  OV_ASSIGN_OR_RETURN(Head k, r.read_head());
  std::uint32_t index = 0;
  if (k.family == Family::Str || k.family == Family::Bin) {
    OV_ASSIGN_OR_RETURN(codec::ByteView body, r.read_body(k.len));
    OV_ASSIGN_OR_RETURN(index, index_of_name(as_text(body)));
  } else if (k.family == Family::UInt && (k.width == 8 || k.width == 64)) {
    if (k.u >= ov::method::kMethodCount)
      return ov::Error("invalid value: integer `" + std::to_string(k.u) + "`, expected variant index 0 <= i < " +
                       std::to_string(ov::method::kMethodCount));
    index = std::uint32_t(k.u);
  } else {
    return r.refuse(k, "variant identifier");
  }
  OV_ASSIGN_OR_RETURN(Head v, r.read_head());
  if (v.family == Family::Nil || (v.family == Family::Map && v.len == 0)) return index;
  return r.refuse(v, "unit");
}

enum class Key { Id, Graph, AuthToken, AgentId, Method, Params, Other };

Key classify(std::string_view k) {
  if (k == "id") return Key::Id;
  if (k == "graph") return Key::Graph;
  if (k == "auth_token") return Key::AuthToken;
  if (k == "agent_id") return Key::AgentId;
  if (k == "method") return Key::Method;
  if (k == "params") return Key::Params;
  return Key::Other;
}

ov::Error duplicate(std::string_view name) { return ov::Error("duplicate field `" + std::string(name) + "`"); }
ov::Error missing(std::string_view name) { return ov::Error("missing field `" + std::string(name) + "`"); }

// Skips one value and returns the bytes it spans.
ov::Result<codec::ByteView> capture(Reader& r) {
  std::size_t start = r.position();
  OV_TRY(r.skip());
  return r.input().subspan(start, r.position() - start);
}

void write_value(codec::Writer& w, const ReplyValue& v) {
  struct Visit {
    codec::Writer& w;
    void operator()(const Json& j) { codec::write_json(w, j); }
    void operator()(bool b) { w.write_bool(b); }
    void operator()(std::uint64_t u) { w.write_uint(u); }
    void operator()(double d) { w.write_f64(d); }
    void operator()(const std::string& s) { w.write_str(s); }
    void operator()(const std::vector<std::string>& l) {
      w.write_array_header(l.size());
      for (const auto& s : l) w.write_str(s);
    }
    void operator()(const StringPairs& p) {
      w.write_array_header(p.items.size());
      for (const auto& [k, j] : p.items) {
        w.write_array_header(2);
        w.write_str(k);
        codec::write_json(w, j);
      }
    }
    void operator()(const ByteTriples& t) {
      w.write_array_header(t.items.size());
      for (const auto& [a, b, c] : t.items) {
        w.write_array_header(3);
        w.write_str(a);
        w.write_str(b);
        w.write_bin(codec::ByteView(c.data(), c.size()));
      }
    }
    void operator()(const Bytes& b) { w.write_bin(codec::ByteView(b.data(), b.size())); }
    void operator()(const std::vector<Bytes>& l) {
      w.write_array_header(l.size());
      for (const auto& b : l) w.write_bin(codec::ByteView(b.data(), b.size()));
    }
  };
  std::visit(Visit{w}, v);
}

}  // namespace

ov::Result<Request> decode_request(codec::ByteView body) {
  Reader r(body);
  OV_ASSIGN_OR_RETURN(Head top, r.read_head());
  if (top.family != Family::Map) return r.refuse(top, "struct Request");
  OV_TRY(r.enter());

  std::optional<std::uint64_t> id;
  std::optional<std::string> graph, token;
  bool agent_seen = false;
  std::optional<std::string> agent;
  // "method" and "params" entries in arrival order; every other key is dropped.
  std::vector<std::pair<Key, codec::ByteView>> op_entries;

  for (std::uint32_t i = 0; i < top.len; ++i) {
    OV_ASSIGN_OR_RETURN(Head kh, r.read_head());
    Key key = Key::Other;
    switch (kh.family) {
      case Family::Str:
      case Family::Bin: {
        OV_ASSIGN_OR_RETURN(codec::ByteView kb, r.read_body(kh.len));
        key = classify(as_text(kb));
        break;
      }
      case Family::Array:
      case Family::Map:
        return r.refuse(kh, "field identifier");
      case Family::Ext: {
        auto t = r.read_ext_type();
        if (!t.ok()) return t.error();
        auto b = r.read_body(kh.len);
        if (!b.ok()) return b.error();
        break;
      }
      default:
        break;  // nil, booleans and numbers never name a field
    }
    switch (key) {
      case Key::Id: {
        if (id) return duplicate("id");
        OV_ASSIGN_OR_RETURN(std::uint64_t v, r.read_uint("u64"));
        id = v;
        break;
      }
      case Key::Graph:
      case Key::AuthToken: {
        auto& slot = key == Key::Graph ? graph : token;
        if (slot) return duplicate(key == Key::Graph ? "graph" : "auth_token");
        OV_ASSIGN_OR_RETURN(std::string_view s, r.read_str());
        slot = std::string(s);
        break;
      }
      case Key::AgentId: {
        if (agent_seen) return duplicate("agent_id");
        agent_seen = true;
        OV_ASSIGN_OR_RETURN(std::uint8_t m, r.peek_marker());
        if (m == 0xc0) {
          OV_TRY(r.read_nil());
        } else {
          OV_ASSIGN_OR_RETURN(std::string_view s, r.read_str());
          agent = std::string(s);
        }
        break;
      }
      case Key::Method:
      case Key::Params: {
        OV_ASSIGN_OR_RETURN(codec::ByteView v, capture(r));
        op_entries.emplace_back(key, v);
        break;
      }
      case Key::Other:
        OV_TRY(r.skip());
        break;
    }
  }
  r.leave();
  if (!id) return missing("id");
  if (!graph) return missing("graph");
  if (!token) return missing("auth_token");
  if (op_entries.empty()) return missing("method");

  std::optional<std::uint32_t> index;
  std::optional<codec::ByteView> params;
  if (op_entries[0].first == Key::Method) {
    OV_ASSIGN_OR_RETURN(std::uint32_t ix, resolve_method(op_entries[0].second));
    index = ix;
    if (op_entries.size() > 1) {
      if (op_entries[1].first == Key::Method) return duplicate("method");
      params = op_entries[1].second;
      if (op_entries.size() > 2) return duplicate(op_entries[2].first == Key::Method ? "method" : "params");
    }
  } else {
    params = op_entries[0].second;
    if (op_entries.size() < 2) return missing("method");
    if (op_entries[1].first == Key::Params) return duplicate("params");
    OV_ASSIGN_OR_RETURN(std::uint32_t ix, resolve_method(op_entries[1].second));
    index = ix;
    if (op_entries.size() > 2) return duplicate(op_entries[2].first == Key::Method ? "method" : "params");
  }

  Request req;
  if (params) {
    OV_ASSIGN_OR_RETURN(req.method, ov::method::method_from_params(*index, *params));
  } else {
    if (!ov::method::is_unit_method(*index)) return missing("params");
    OV_ASSIGN_OR_RETURN(req.method, ov::method::method_from_params(*index, codec::ByteView{}));
  }
  req.id = *id;
  req.graph = std::move(*graph);
  req.auth_token = std::move(*token);
  req.agent_id = std::move(agent);
  return req;
}

ov::Result<Bytes> encode_response(const Response& r) {
  codec::Writer w;
  w.write_map_header(1 + (r.result ? 1 : 0) + (r.error ? 1 : 0));
  w.write_str("id");
  w.write_uint(r.id);
  if (r.result) {
    w.write_str("result");
    write_value(w, *r.result);
  }
  if (r.error) {
    w.write_str("error");
    w.write_str(*r.error);
  }
  OV_TRY(w.status());
  return w.take();
}

Bytes encode_response_frame(Response r) {
  auto body = encode_response(r);
  if (!body.ok()) {
    ov::log::error(kLogTarget, "response encode failed (id={}): {}", r.id, body.message());
    body = encode_response(Response::fail(r.id, "internal: response serialization failed"));
  }
  Bytes empty;
  const Bytes& b = body.ok() ? body.value() : empty;
  // A body the 32-bit length cannot describe is replaced like any other
  // unencodable reply (the writer already refuses such lengths).
  std::uint64_t n = b.size();
  Bytes out;
  out.reserve(n + 4);
  out.push_back(std::uint8_t(n >> 24));
  out.push_back(std::uint8_t(n >> 16));
  out.push_back(std::uint8_t(n >> 8));
  out.push_back(std::uint8_t(n));
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

Bytes make_frame(codec::ByteView body) {
  Bytes out;
  std::uint64_t n = body.size();
  out.reserve(n + 4);
  out.push_back(std::uint8_t(n >> 24));
  out.push_back(std::uint8_t(n >> 16));
  out.push_back(std::uint8_t(n >> 8));
  out.push_back(std::uint8_t(n));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace ov::server::transport
