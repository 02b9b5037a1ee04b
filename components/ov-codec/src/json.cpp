#include "ov/codec/json.hpp"

#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "ov/util/float_text.hpp"

namespace ov::codec {

Json Json::number(double f) {
  if (!std::isfinite(f)) return Json();
  Json j;
  j.t_ = Type::Float;
  j.f_ = f;
  return j;
}

bool Json::operator==(const Json& o) const {
  if (t_ != o.t_) return false;
  switch (t_) {
    case Type::Null: return true;
    case Type::Bool: return b_ == o.b_;
    case Type::UInt: return u_ == o.u_;
    case Type::Int: return i_ == o.i_;
    case Type::Float: {
      std::uint64_t x, y;
      std::memcpy(&x, &f_, 8);
      std::memcpy(&y, &o.f_, 8);
      return x == y;
    }
    case Type::String: return s_ == o.s_;
    case Type::Array: return a_ == o.a_;
    case Type::Object: return o_ == o.o_;
  }
  return false;
}

std::string json_float_text(double v, bool plus_exponent) {
  if (!std::isfinite(v)) return "null";
  auto d = ov::util::shortest_digits(v);
  std::string out = d.negative ? "-" : "";
  const std::string& D = d.digits;
  int n = int(D.size());
  int K = d.exponent;  // value = 0.D x 10^K, so the first digit has exponent K-1
  if (D == "0" || (K - 1 >= -5 && K - 1 <= 15)) return ov::util::fixed_point_text(d);
  out += D[0];
  if (n > 1) {
    out += '.';
    out += D.substr(1);
  }
  out += 'e';
  int e = K - 1;
  if (e < 0) out += '-';
  else if (plus_exponent) out += '+';
  out += std::to_string(e < 0 ? -e : e);
  return out;
}

void append_json_string(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

static void text_of(std::string& out, const Json& j, bool plus) {
  switch (j.type()) {
    case Json::Type::Null: out += "null"; break;
    case Json::Type::Bool: out += j.as_bool() ? "true" : "false"; break;
    case Json::Type::UInt: out += std::to_string(j.as_uint()); break;
    case Json::Type::Int: out += std::to_string(j.as_int()); break;
    case Json::Type::Float: out += json_float_text(j.as_float(), plus); break;
    case Json::Type::String: append_json_string(out, j.as_string()); break;
    case Json::Type::Array: {
      out += '[';
      bool first = true;
      for (auto& e : j.as_array()) {
        if (!first) out += ',';
        first = false;
        text_of(out, e, plus);
      }
      out += ']';
      break;
    }
    case Json::Type::Object: {
      out += '{';
      bool first = true;
      for (auto& [k, e] : j.as_object()) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, k);
        out += ':';
        text_of(out, e, plus);
      }
      out += '}';
      break;
    }
  }
}

std::string to_json_text(const Json& j, bool plus_exponent) {
  std::string out;
  text_of(out, j, plus_exponent);
  return out;
}

void write_json(Writer& w, const Json& j) {
  switch (j.type()) {
    case Json::Type::Null: w.write_nil(); break;
    case Json::Type::Bool: w.write_bool(j.as_bool()); break;
    case Json::Type::UInt: w.write_uint(j.as_uint()); break;
    case Json::Type::Int: w.write_int(j.as_int()); break;
    case Json::Type::Float: w.write_f64(j.as_float()); break;
    case Json::Type::String: w.write_str(j.as_string()); break;
    case Json::Type::Array:
      w.write_array_header(j.as_array().size());
      for (auto& e : j.as_array()) write_json(w, e);
      break;
    case Json::Type::Object:
      w.write_map_header(j.as_object().size());
      for (auto& [k, e] : j.as_object()) {
        w.write_str(k);
        write_json(w, e);
      }
      break;
  }
}

namespace {

// At most this many elements are reserved from a declared count.
constexpr std::size_t kMaxReserve = (1u << 20) / sizeof(Json);
// A std::map node beyond its key and value: links, colour, allocator slack.
constexpr std::size_t kMapNodeOverhead = 64;

ov::Error type_error(const std::string& found, std::string_view expected) {
  return ov::Error("invalid type: " + found + ", expected " + std::string(expected));
}

}  // namespace

namespace {
ov::Result<Json> read_json_as(Reader& r, bool bytes_as_arrays) {
  OV_ASSIGN_OR_RETURN(Head h, r.read_head());
  // A node lives in its parent's storage (an array's buffer, charged as it
  // grows, or an object's map node); it charges its own text.
  switch (h.family) {
    case Family::Nil: return Json();
    case Family::Bool: return Json::boolean(h.b);
    case Family::UInt: return Json::uint(h.u);
    case Family::Int: return Json::integer(h.i);
    case Family::F32: return Json::number(double(h.f32));
    case Family::F64: return Json::number(h.f64);
    case Family::Str: {
      OV_ASSIGN_OR_RETURN(ByteView b, r.read_body(h.len));
      if (auto e = utf8_error(b)) return ov::Error("string found to be invalid utf8: " + *e);
      OV_TRY(r.budget().charge(b.size()));
      return Json::string(std::string(as_text(b)));
    }
    case Family::Bin: {
      OV_ASSIGN_OR_RETURN(ByteView b, r.read_body(h.len));
      if (!bytes_as_arrays) return type_error("byte array", "any valid JSON value");
      // One JSON node per byte: 136 times the input, so it is charged.
      OV_TRY(r.budget().charge(b.size() * sizeof(Json)));
      Json::Array a;
      a.reserve(b.size());
      for (std::uint8_t c : b) a.push_back(Json::uint(c));
      return Json::array(std::move(a));
    }
    case Family::Ext: {
      OV_TRY(r.enter());
      r.leave();
      return type_error("newtype struct", "any valid JSON value");
    }
    case Family::Array: {
      OV_TRY(r.enter());
      Json::Array a;
      std::size_t room = std::min<std::size_t>(h.len, kMaxReserve);
      OV_TRY(r.budget().charge(room * sizeof(Json)));
      a.reserve(room);
      for (std::uint32_t k = 0; k < h.len; ++k) {
        OV_TRY(r.budget().charge_growth(a.size(), a.capacity(), sizeof(Json)));
        OV_ASSIGN_OR_RETURN(Json e, read_json_as(r, bytes_as_arrays));
        a.push_back(std::move(e));
      }
      r.leave();
      return Json::array(std::move(a));
    }
    case Family::Map: {
      OV_TRY(r.enter());
      Json::Object o;
      for (std::uint32_t k = 0; k < h.len; ++k) {
        OV_ASSIGN_OR_RETURN(Head kh, r.read_head());
        if (kh.family != Family::Str) {
          ByteView body;
          if (kh.family == Family::Bin) { OV_ASSIGN_OR_RETURN(body, r.read_body(kh.len)); }
          return type_error(describe_head(kh, body), "a string key");
        }
        OV_ASSIGN_OR_RETURN(ByteView kb, r.read_body(kh.len));
        if (auto e = utf8_error(kb)) return ov::Error("string found to be invalid utf8: " + *e);
        OV_TRY(r.budget().charge(sizeof(Json) + sizeof(std::string) + kb.size() + kMapNodeOverhead));
        OV_ASSIGN_OR_RETURN(Json e, read_json_as(r, bytes_as_arrays));
        std::string key(as_text(kb));
        // Keys usually arrive sorted (our own writer sorts them): append at
        // the end; a repeated key keeps the last value.
        if (o.empty() || o.rbegin()->first < key) o.emplace_hint(o.end(), std::move(key), std::move(e));
        else o[std::move(key)] = std::move(e);
      }
      r.leave();
      return Json::object(std::move(o));
    }
    default: return ov::Error(std::string(msg::kReserved));
  }
}
}  // namespace

ov::Result<Json> read_json(Reader& r) { return read_json_as(r, false); }
ov::Result<Json> render_json(Reader& r) { return read_json_as(r, true); }

namespace {

// Builds the value straight from the parser's events, charging what it
// allocates the way the MessagePack reader does, so a body of many tiny
// values stops at the budget instead of costing gigabytes.
class TextBuilder {
 public:
  TextBuilder(std::size_t text_len, int depth) : budget_(DecodeBudget::for_input(text_len)) {
    // Open containers never move while their parent fills.
    open_.reserve(std::size_t(depth));
    keys_.reserve(std::size_t(depth));
  }

  bool null() { return put(Json()); }
  bool boolean(bool b) { return put(Json::boolean(b)); }
  bool number_integer(std::int64_t i) { return put(Json::integer(i)); }
  bool number_unsigned(std::uint64_t u) { return put(Json::uint(u)); }
  bool number_float(double f, const std::string&) { return put(Json::number(f)); }
  bool string(std::string& s) { return charge(s.size()) && put(Json::string(std::move(s))); }
  bool binary(nlohmann::json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool key(std::string& k) {
    keys_.back() = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) { return false; }

  bool too_large() const { return too_large_; }
  Json take() { return std::move(root_); }

 private:
  bool charge(std::size_t bytes) { return within(budget_.charge(bytes)); }
  bool within(const ov::Status& s) {
    if (s.ok()) return true;
    too_large_ = true;
    return false;
  }
  bool open(Json c) {
    open_.push_back(std::move(c));
    keys_.emplace_back();
    return true;
  }
  bool close() {
    Json done = std::move(open_.back());
    open_.pop_back();
    keys_.pop_back();
    return put(std::move(done));
  }
  // A value lives in its parent's storage: an array's buffer, charged as it
  // grows, or an object's map node; a repeated key keeps the last value.
  bool put(Json v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Json& parent = open_.back();
    if (parent.type() == Json::Type::Array) {
      auto& a = parent.as_array();
      if (!within(budget_.charge_growth(a.size(), a.capacity(), sizeof(Json)))) return false;
      a.push_back(std::move(v));
      return true;
    }
    std::string& k = keys_.back();
    if (!charge(sizeof(Json) + sizeof(std::string) + k.size() + kMapNodeOverhead)) return false;
    parent.as_object()[std::move(k)] = std::move(v);
    return true;
  }

  DecodeBudget budget_;
  std::vector<Json> open_;
  std::vector<std::string> keys_;
  Json root_;
  bool too_large_ = false;
};

}  // namespace

ov::Result<Json> parse_json_text(std::string_view text) {
  // Nesting bound: destroying and walking a value recurse per level.
  int depth = 0, maxdepth = 0;
  bool in_str = false, esc = false;
  for (char c : text) {
    if (in_str) {
      if (esc) esc = false;
      else if (c == '\\') esc = true;
      else if (c == '"') in_str = false;
      continue;
    }
    if (c == '"') in_str = true;
    else if (c == '[' || c == '{') maxdepth = std::max(maxdepth, ++depth);
    else if (c == ']' || c == '}') --depth;
  }
  if (maxdepth > 512) return ov::Error("JSON nesting too deep");
  TextBuilder b(text.size(), maxdepth);
  if (!nlohmann::json::sax_parse(text.begin(), text.end(), &b)) {
    if (b.too_large()) return ov::Error("JSON text too large", ov::ErrorCode::LimitExceeded);
    return ov::Error("invalid JSON text");
  }
  return b.take();
}

}  // namespace ov::codec
