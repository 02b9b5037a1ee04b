#include "server/transport/frame.hpp"

#include <string_view>

#include "ov/codec/engine.hpp"
#include "ov/codec/value.hpp"
#include "ov/util/log.hpp"

namespace ov::server::transport {

namespace codec = ov::codec;
using codec::Family;
using codec::Head;
using codec::Reader;

namespace {

constexpr std::string_view kLogTarget = "orvane::server::transport";

std::string_view as_text(codec::ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

const codec::EnumDesc& method_desc() { return *codec::type_of<ov::method::Method>().enm; }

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

// A retired operation answers its notice whatever its params hold, so a
// client of the old form learns why rather than which field failed.
bool answers_any_params(std::uint32_t index) { return index == ov::method::Method::kFindSimilarPairs; }

}  // namespace

ov::Result<Request> decode_request(codec::ByteView body) {
  // One budget for the whole frame: the buffered "method" and "params"
  // values and the record built from them.
  Reader r(body);
  OV_ASSIGN_OR_RETURN(Head top, r.read_head());
  if (top.family != Family::Map) return r.refuse(top, "struct Request");
  OV_TRY(r.enter());

  std::optional<std::uint64_t> id;
  std::optional<std::string> graph, token;
  bool agent_seen = false;
  std::optional<std::string> agent;
  // "method" and "params" entries, buffered in arrival order; every other
  // key is dropped unread (skipping checks the same structure buffering would).
  std::vector<std::pair<Key, codec::Value>> op_entries;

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
        OV_ASSIGN_OR_RETURN(codec::Value v, codec::buffer_msgpack_value(r));
        op_entries.emplace_back(key, std::move(v));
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

  // "method" and "params" in either order, each once.
  const codec::EnumDesc& e = method_desc();
  // Past the pair, any further entry repeats one of them.
  auto repeated = [&](std::size_t from) -> ov::Status {
    if (op_entries.size() <= from) return {};
    return duplicate(op_entries[from].first == Key::Method ? "method" : "params");
  };
  if (op_entries.empty()) return missing("method");
  Request req;
  auto decode_params = [&](codec::Value& params, std::uint32_t index) -> ov::Status {
    auto st = codec::decode_variant_content_buffered(params, e, index, &req.method, r.budget());
    if (st.ok() || !answers_any_params(index)) return st;
    e.emplace(&req.method, index);
    return {};
  };
  if (op_entries[0].first == Key::Method) {
    OV_ASSIGN_OR_RETURN(std::uint32_t index, codec::decode_variant_tag_buffered(op_entries[0].second, e));
    if (op_entries.size() < 2) {
      if (!ov::method::is_unit_method(index) && !answers_any_params(index)) return missing("params");
      e.emplace(&req.method, index);
    } else {
      if (op_entries[1].first == Key::Method) return duplicate("method");
      OV_TRY(decode_params(op_entries[1].second, index));
      OV_TRY(repeated(2));
    }
  } else {
    if (op_entries.size() < 2) return missing("method");
    if (op_entries[1].first == Key::Params) return duplicate("params");
    OV_ASSIGN_OR_RETURN(std::uint32_t index, codec::decode_variant_tag_buffered(op_entries[1].second, e));
    OV_TRY(decode_params(op_entries[0].second, index));
    OV_TRY(repeated(2));
  }
  req.id = *id;
  req.graph = std::move(*graph);
  req.auth_token = std::move(*token);
  req.agent_id = std::move(agent);
  return req;
}

ov::Result<Bytes> encode_request(const Request& r) {
  // The operation's named form is the map {"method": name[, "params": record]}
  // with a fixmap header; its entries are the request's last ones.
  Bytes op = ov::method::method_msgpack_bytes(r.method);
  if (op.empty()) return ov::Error("request serialization failed");
  const std::size_t op_entries = op[0] & 0x0f;
  codec::Writer w;
  w.write_map_header(3 + (r.agent_id ? 1 : 0) + op_entries);
  w.write_str("id");
  w.write_uint(r.id);
  w.write_str("graph");
  w.write_str(r.graph);
  w.write_str("auth_token");
  w.write_str(r.auth_token);
  if (r.agent_id) {
    w.write_str("agent_id");
    w.write_str(*r.agent_id);
  }
  w.write_raw(codec::ByteView(op).subspan(1));
  OV_TRY(w.status());
  return w.take();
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
    // A reply's text is UTF-8 whatever a message quoted.
    codec::ByteView text = codec::as_bytes(*r.error);
    if (codec::utf8_error(text)) w.write_str(codec::lossy_text(text));
    else w.write_str(*r.error);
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
