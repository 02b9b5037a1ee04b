#include "ov/core/snapshot.hpp"

#include <cmath>
#include <optional>

namespace ov::core {

namespace codec = ov::codec;
using codec::Family;
using codec::Head;
using codec::Reader;

// ------------------------------------------------------------------ write

GraphSnapshot snapshot_graph(const DoxalGraph& g) {
  GraphSnapshot s;
  auto lk = g.lock_read();
  g.node_properties().for_each([&](const std::string& k, const PropBuf& b) { s.nodes.emplace_back(k, b); });
  g.edge_properties().for_each([&](const EdgeKey& k, const EdgePropList& l) {
    for (const auto& b : l) s.edges.emplace_back(k.source, k.target, b);
  });
  std::lock_guard ledger_lock(g.ledger_mutex_);
  s.ledger.assign(g.ledger_.lines.begin(), g.ledger_.lines.end());
  auto store_lock = g.embeddings();
  s.semantic_store = store_lock.value;
  return s;
}

namespace {

void write_buffer(codec::Writer& w, const PropBuf& b) {
  std::size_t n = b ? b->size() : 0;
  w.write_array_header(n);
  for (std::size_t i = 0; i < n; ++i) w.write_uint((*b)[i]);
}

}  // namespace

ov::Result<Bytes> encode_snapshot(const GraphSnapshot& s) {
  codec::Writer w;
  w.write_map_header(s.log_position ? 5 : 4);
  w.write_str("nodes");
  w.write_array_header(s.nodes.size());
  for (const auto& [id, b] : s.nodes) {
    w.write_array_header(2);
    w.write_str(id);
    write_buffer(w, b);
  }
  w.write_str("edges");
  w.write_array_header(s.edges.size());
  for (const auto& [src, dst, b] : s.edges) {
    w.write_array_header(3);
    w.write_str(src);
    w.write_str(dst);
    write_buffer(w, b);
  }
  w.write_str("ledger");
  w.write_array_header(s.ledger.size());
  for (const auto& line : s.ledger) w.write_str(line);
  w.write_str("semantic_store");
  w.write_map_header(3);
  w.write_str("dim");
  w.write_uint(s.semantic_store.dim);
  w.write_str("ids");
  w.write_array_header(s.semantic_store.ids.size());
  for (const auto& id : s.semantic_store.ids) w.write_str(id);
  w.write_str("data");
  w.write_array_header(s.semantic_store.data.size());
  for (float f : s.semantic_store.data) w.write_f32(f);
  if (s.log_position) {
    w.write_str("log_position");
    w.write_map_header(2);
    w.write_str("file");
    w.write_uint(s.log_position->file);
    w.write_str("offset");
    w.write_uint(s.log_position->offset);
  }
  OV_TRY(w.status());
  return w.take();
}

ov::Result<Bytes> encode_graph_snapshot(const DoxalGraph& g, std::optional<SnapshotLogPosition> log_position) {
  GraphSnapshot s = snapshot_graph(g);
  s.log_position = log_position;
  return encode_snapshot(s);
}

std::optional<SnapshotLogPosition> snapshot_log_position(ByteView input) {
  Reader r(input, codec::kDefaultDepth);
  auto top = r.read_map_header();
  if (!top.ok()) return std::nullopt;
  for (std::uint32_t i = 0; i < top.value(); ++i) {
    auto key = r.read_str();
    if (!key.ok()) return std::nullopt;
    if (key.value() != "log_position") {
      if (!r.skip().ok()) return std::nullopt;
      continue;
    }
    auto n = r.read_map_header();
    if (!n.ok()) return std::nullopt;
    std::optional<std::uint64_t> file, offset;
    for (std::uint32_t k = 0; k < n.value(); ++k) {
      auto field = r.read_str();
      if (!field.ok()) return std::nullopt;
      auto v = r.read_uint();
      if (!v.ok()) return std::nullopt;
      if (field.value() == "file") file = v.value();
      else if (field.value() == "offset") offset = v.value();
    }
    if (!file || !offset) return std::nullopt;
    return SnapshotLogPosition{*file, *offset};
  }
  return std::nullopt;
}

// ------------------------------------------------------------------- read

namespace {

ov::Error invalid_type(const std::string& found, std::string_view expected) {
  return ov::Error("invalid type: " + found + ", expected " + std::string(expected));
}
ov::Error invalid_length(std::uint64_t n, std::string_view expected) {
  return ov::Error("invalid length " + std::to_string(n) + ", expected " + std::string(expected));
}

ov::Result<ByteView> body(Reader& r, std::uint32_t n) {
  auto b = r.read_body(n);
  if (!b) return ov::Error(std::string(codec::msg::kDataEof));
  return *b;
}

bool non_finite(const Head& h) {
  return (h.family == Family::F32 && !std::isfinite(h.f32)) || (h.family == Family::F64 && !std::isfinite(h.f64));
}

// How an already validated item is named in an error; reads a str's body.
std::string describe(Reader& r, const Head& h) {
  if (non_finite(h)) return "unit value";  // the value model holds such floats as null
  if (h.family == Family::Str) {
    auto b = r.read_body(h.len);
    return codec::describe_head(h, b ? *b : ByteView{});
  }
  return codec::describe_head(h);
}

// Checks one value against the value model without building it: valid
// UTF-8 texts, text map keys, no raw-bytes or extension items, bounded depth.
ov::Status validate_value(Reader& r) {
  OV_ASSIGN_OR_RETURN(Head h, r.read_head());
  switch (h.family) {
    case Family::Str: {
      OV_ASSIGN_OR_RETURN(ByteView b, body(r, h.len));
      if (auto e = codec::utf8_error(b)) return ov::Error("string found to be invalid utf8: " + *e);
      return {};
    }
    case Family::Bin:
      return invalid_type(codec::describe_head(h), "any valid JSON value");
    case Family::Ext:
      OV_TRY(r.enter());
      r.leave();
      return invalid_type(codec::describe_head(h), "any valid JSON value");
    case Family::Array: {
      OV_TRY(r.enter());
      for (std::uint32_t i = 0; i < h.len; ++i) {
        auto s = validate_value(r);
        if (!s) { r.leave(); return s; }
      }
      r.leave();
      return {};
    }
    case Family::Map: {
      OV_TRY(r.enter());
      for (std::uint32_t i = 0; i < h.len; ++i) {
        auto kh = r.read_head();
        if (!kh) { r.leave(); return kh.error(); }
        if (kh->family != Family::Str) {
          r.leave();
          return invalid_type(codec::describe_head(*kh), "a string");
        }
        auto kb = body(r, kh->len);
        if (!kb) { r.leave(); return kb.error(); }
        if (auto e = codec::utf8_error(*kb)) {
          r.leave();
          return ov::Error("string found to be invalid utf8: " + *e);
        }
        auto s = validate_value(r);
        if (!s) { r.leave(); return s; }
      }
      r.leave();
      return {};
    }
    default:
      return {};
  }
}

// --- typed conversions over validated input

ov::Result<std::string> conv_string(Reader& r) {
  OV_ASSIGN_OR_RETURN(Head h, r.read_head());
  if (h.family != Family::Str) return invalid_type(describe(r, h), "a string");
  OV_ASSIGN_OR_RETURN(ByteView b, body(r, h.len));
  return std::string(codec::as_text(b));
}

ov::Result<std::uint32_t> conv_seq(Reader& r, std::string_view expected = "a sequence") {
  OV_ASSIGN_OR_RETURN(Head h, r.read_head());
  if (h.family != Family::Array) return invalid_type(describe(r, h), expected);
  return h.len;
}

ov::Result<PropBuf> conv_buffer(Reader& r) {
  OV_ASSIGN_OR_RETURN(std::uint32_t n, conv_seq(r));
  Bytes out;
  out.reserve(std::min<std::size_t>(n, r.remaining()));
  for (std::uint32_t i = 0; i < n; ++i) {
    OV_ASSIGN_OR_RETURN(Head h, r.read_head());
    if (h.family == Family::UInt) {
      if (h.u > 255) return ov::Error("invalid value: integer `" + std::to_string(h.u) + "`, expected u8");
      out.push_back(std::uint8_t(h.u));
    } else if (h.family == Family::Int) {
      if (h.i < 0 || h.i > 255)
        return ov::Error("invalid value: integer `" + std::to_string(h.i) + "`, expected u8");
      out.push_back(std::uint8_t(h.i));
    } else {
      return invalid_type(describe(r, h), "u8");
    }
  }
  return make_buf(std::move(out));
}

ov::Result<float> conv_f32(Reader& r) {
  OV_ASSIGN_OR_RETURN(Head h, r.read_head());
  double d;
  switch (h.family) {
    case Family::UInt: d = double(h.u); break;
    case Family::Int: d = double(h.i); break;
    case Family::F32:
      if (!std::isfinite(h.f32)) return invalid_type("unit value", "f32");
      return h.f32;
    case Family::F64:
      if (!std::isfinite(h.f64)) return invalid_type("unit value", "f32");
      d = h.f64;
      break;
    default: return invalid_type(describe(r, h), "f32");
  }
  float f = float(d);
  // A store holding a non-finite float could not be written back loadably.
  if (!std::isfinite(f)) return ov::Error("invalid value: " + codec::describe_head(h) + ", expected f32");
  return f;
}

ov::Result<std::vector<float>> conv_f32_seq(Reader& r) {
  OV_ASSIGN_OR_RETURN(std::uint32_t n, conv_seq(r));
  std::vector<float> out;
  out.reserve(std::min<std::size_t>(n, r.remaining()));
  for (std::uint32_t i = 0; i < n; ++i) {
    OV_ASSIGN_OR_RETURN(float f, conv_f32(r));
    out.push_back(f);
  }
  return out;
}

// Reads a fixed-size tuple: elements via f(index), then the length checks.
template <class F>
ov::Status conv_tuple(Reader& r, std::uint32_t size, std::string_view name, F&& f) {
  OV_ASSIGN_OR_RETURN(Head h, r.read_head());
  if (h.family != Family::Array) return invalid_type(describe(r, h), name);
  std::uint32_t take = std::min(h.len, size);
  for (std::uint32_t i = 0; i < take; ++i) OV_TRY(f(i));
  if (h.len < size) return invalid_length(h.len, name);
  if (h.len > size) return invalid_length(h.len, "fewer elements in array");
  return {};
}

struct RawStore {
  std::optional<std::uint64_t> dim;
  std::optional<std::vector<std::string>> ids;
  std::optional<std::vector<float>> data;
  std::optional<std::vector<std::pair<std::string, std::vector<float>>>> embeddings;
};

bool peek_nil(Reader& r) {
  auto m = r.peek_marker();
  if (m && *m == 0xc0) {
    (void)r.read_marker();
    return true;
  }
  return false;
}

ov::Status conv_raw_field(Reader& r, int field, RawStore& raw) {
  if (peek_nil(r)) {
    switch (field) {
      case 0: raw.dim.reset(); break;
      case 1: raw.ids.reset(); break;
      case 2: raw.data.reset(); break;
      default: raw.embeddings.reset(); break;
    }
    return {};
  }
  switch (field) {
    case 0: {
      OV_ASSIGN_OR_RETURN(Head h, r.read_head());
      if (h.family == Family::UInt) raw.dim = h.u;
      else if (h.family == Family::Int) {
        if (h.i < 0) return ov::Error("invalid value: integer `" + std::to_string(h.i) + "`, expected usize");
        raw.dim = std::uint64_t(h.i);
      } else {
        return invalid_type(describe(r, h), "usize");
      }
      return {};
    }
    case 1: {
      OV_ASSIGN_OR_RETURN(std::uint32_t n, conv_seq(r));
      std::vector<std::string> ids;
      for (std::uint32_t i = 0; i < n; ++i) {
        OV_ASSIGN_OR_RETURN(std::string s, conv_string(r));
        ids.push_back(std::move(s));
      }
      raw.ids = std::move(ids);
      return {};
    }
    case 2: {
      OV_ASSIGN_OR_RETURN(auto d, conv_f32_seq(r));
      raw.data = std::move(d);
      return {};
    }
    default: {
      OV_ASSIGN_OR_RETURN(Head h, r.read_head());
      if (h.family != Family::Map) return invalid_type(describe(r, h), "a map");
      // Repeated ids keep their last vector, like any map of the value model.
      std::vector<std::pair<std::string, std::vector<float>>> emb;
      std::unordered_map<std::string, std::size_t> pos;
      for (std::uint32_t i = 0; i < h.len; ++i) {
        OV_ASSIGN_OR_RETURN(std::string id, conv_string(r));
        OV_ASSIGN_OR_RETURN(auto v, conv_f32_seq(r));
        auto it = pos.find(id);
        if (it != pos.end()) {
          emb[it->second].second = std::move(v);
        } else {
          pos.emplace(id, emb.size());
          emb.emplace_back(std::move(id), std::move(v));
        }
      }
      raw.embeddings = std::move(emb);
      return {};
    }
  }
}

ov::Result<RawStore> conv_raw(Reader& r) {
  RawStore raw;
  OV_ASSIGN_OR_RETURN(Head h, r.read_head());
  if (h.family == Family::Map) {
    for (std::uint32_t i = 0; i < h.len; ++i) {
      OV_ASSIGN_OR_RETURN(std::string key, conv_string(r));
      int field = key == "dim" ? 0 : key == "ids" ? 1 : key == "data" ? 2 : key == "embeddings" ? 3 : -1;
      if (field < 0) {
        OV_TRY(r.skip());
        continue;
      }
      OV_TRY(conv_raw_field(r, field, raw));
    }
    return raw;
  }
  if (h.family == Family::Array) {
    std::uint32_t take = std::min<std::uint32_t>(h.len, 4);
    for (std::uint32_t i = 0; i < take; ++i) OV_TRY(conv_raw_field(r, int(i), raw));
    if (h.len > 4) return invalid_length(h.len, "fewer elements in array");
    return raw;
  }
  return invalid_type(describe(r, h), "struct Raw");
}

struct Sections {
  std::optional<std::size_t> nodes, edges, ledger, store;  // offsets of each key's last value
};

}  // namespace

ov::Status load_graph_snapshot(DoxalGraph& g, ByteView input) {
  // Pass 1: the whole top-level map, checked against the value model, and
  // where each section's (last) value starts.
  Sections sec;
  {
    Reader r(input, codec::kDefaultDepth);
    OV_ASSIGN_OR_RETURN(Head top, r.read_head());
    if (top.family != Family::Map) {
      if (top.family == Family::Str) {
        auto b = body(r, top.len);
        if (!b) return b.error();
        if (auto e = codec::utf8_error(*b)) return ov::Error("string found to be invalid utf8: " + *e);
        return invalid_type(codec::describe_head(top, *b), "a map");
      }
      return invalid_type(non_finite(top) ? "unit value" : codec::describe_head(top), "a map");
    }
    OV_TRY(r.enter());
    for (std::uint32_t i = 0; i < top.len; ++i) {
      OV_ASSIGN_OR_RETURN(Head kh, r.read_head());
      std::string key;
      if (kh.family == Family::Str) {
        OV_ASSIGN_OR_RETURN(ByteView b, body(r, kh.len));
        if (auto e = codec::utf8_error(b)) return ov::Error("string found to be invalid utf8: " + *e);
        key.assign(codec::as_text(b));
      } else if (kh.family == Family::Bin) {
        OV_ASSIGN_OR_RETURN(ByteView b, body(r, kh.len));
        if (codec::utf8_error(b)) return ov::Error("invalid value: byte array, expected a string");
        key.assign(codec::as_text(b));
      } else {
        return invalid_type(describe(r, kh), "a string");
      }
      std::size_t at = r.position();
      OV_TRY(validate_value(r));
      if (key == "nodes") sec.nodes = at;
      else if (key == "edges") sec.edges = at;
      else if (key == "ledger") sec.ledger = at;
      else if (key == "semantic_store") sec.store = at;
    }
    r.leave();
  }

  // Pass 2: convert every present section completely before anything
  // changes, in the order nodes, edges, ledger, semantic_store.
  auto reader_at = [&](std::size_t at) { return Reader(input.subspan(at), codec::kDefaultDepth); };
  std::optional<std::vector<std::pair<std::string, PropBuf>>> nodes;
  std::optional<std::vector<std::tuple<std::string, std::string, PropBuf>>> edges;
  std::optional<std::vector<std::string>> ledger_lines;
  std::optional<SemanticStore> store;

  if (sec.nodes) {
    Reader r = reader_at(*sec.nodes);
    OV_ASSIGN_OR_RETURN(std::uint32_t n, conv_seq(r));
    nodes.emplace();
    for (std::uint32_t i = 0; i < n; ++i) {
      std::string id;
      PropBuf buf;
      OV_TRY(conv_tuple(r, 2, "a tuple of size 2", [&](std::uint32_t k) -> ov::Status {
        if (k == 0) {
          OV_ASSIGN_OR_RETURN(id, conv_string(r));
        } else {
          OV_ASSIGN_OR_RETURN(buf, conv_buffer(r));
        }
        return {};
      }));
      if (!is_ledger_safe_id(id)) return ov::Error(unsafe_id_message(id));
      nodes->emplace_back(std::move(id), std::move(buf));
    }
  }
  if (sec.edges) {
    Reader r = reader_at(*sec.edges);
    OV_ASSIGN_OR_RETURN(std::uint32_t n, conv_seq(r));
    edges.emplace();
    for (std::uint32_t i = 0; i < n; ++i) {
      std::string s, t;
      PropBuf buf;
      OV_TRY(conv_tuple(r, 3, "a tuple of size 3", [&](std::uint32_t k) -> ov::Status {
        if (k == 0) {
          OV_ASSIGN_OR_RETURN(s, conv_string(r));
        } else if (k == 1) {
          OV_ASSIGN_OR_RETURN(t, conv_string(r));
        } else {
          OV_ASSIGN_OR_RETURN(buf, conv_buffer(r));
        }
        return {};
      }));
      edges->emplace_back(std::move(s), std::move(t), std::move(buf));
    }
  }
  if (sec.ledger) {
    Reader r = reader_at(*sec.ledger);
    OV_ASSIGN_OR_RETURN(std::uint32_t n, conv_seq(r));
    ledger_lines.emplace();
    for (std::uint32_t i = 0; i < n; ++i) {
      OV_ASSIGN_OR_RETURN(std::string line, conv_string(r));
      ledger_lines->push_back(std::move(line));
    }
  }
  if (sec.store) {
    Reader r = reader_at(*sec.store);
    OV_ASSIGN_OR_RETURN(RawStore raw, conv_raw(r));
    if (raw.ids && raw.data)
      store = semantic_store_from_parts(raw.dim.value_or(0), std::move(*raw.ids), std::move(*raw.data));
    else if (raw.embeddings)
      store = semantic_store_new(std::move(*raw.embeddings));
    else
      store = SemanticStore{};
  }

  // Apply: nothing below can fail, so the graph ends whole.
  {
    auto w = g.lock_write();
    clear_content_locked(g, w);
    if (nodes)
      for (auto& [id, buf] : *nodes) (void)add_node_locked(w.ctx, std::move(id), std::move(buf));
    if (edges)
      for (auto& [s, t, buf] : *edges) (void)add_edge_locked(w.ctx, std::move(s), std::move(t), std::move(buf));
    if (ledger_lines) {
      std::lock_guard lk(g.ledger_mutex_);
      g.ledger_.lines.assign(std::make_move_iterator(ledger_lines->begin()),
                            std::make_move_iterator(ledger_lines->end()));
    }
    if (store) {
      auto lk = g.embeddings_for_write();
      std::swap(lk.value, *store);
    }
  }
  // The content changed wholesale: move the version so that nothing cached
  // against the old content is served. Dirty and listeners stay with the caller.
  g.change_counter_.fetch_add(1);
  invalidate_read_caches(g);
  return {};
}

}  // namespace ov::core
