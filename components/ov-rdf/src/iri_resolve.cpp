#include "iri_resolve.hpp"

#include <optional>

namespace ov::rdf {
namespace {

struct Parts {
  std::optional<std::string_view> scheme, authority, query, fragment;
  std::string_view path;
};

bool scheme_char(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

Parts split(std::string_view s) {
  Parts p;
  std::size_t i = 0;
  while (i < s.size() && scheme_char(s[i], i == 0)) ++i;
  if (i > 0 && i < s.size() && s[i] == ':') {
    p.scheme = s.substr(0, i);
    s.remove_prefix(i + 1);
  }
  if (s.substr(0, 2) == "//") {
    std::size_t e = s.find_first_of("/?#", 2);
    if (e == std::string_view::npos) e = s.size();
    p.authority = s.substr(2, e - 2);
    s.remove_prefix(e);
  }
  std::size_t h = s.find('#');
  if (h != std::string_view::npos) {
    p.fragment = s.substr(h + 1);
    s = s.substr(0, h);
  }
  std::size_t q = s.find('?');
  if (q != std::string_view::npos) {
    p.query = s.substr(q + 1);
    s = s.substr(0, q);
  }
  p.path = s;
  return p;
}

std::string remove_dot_segments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.substr(0, 3) == "../") {
      in.remove_prefix(3);
    } else if (in.substr(0, 2) == "./") {
      in.remove_prefix(2);
    } else if (in.substr(0, 3) == "/./") {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.substr(0, 4) == "/../" || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      std::size_t cut = out.rfind('/');
      out.resize(cut == std::string::npos ? 0 : cut);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      std::size_t start = in[0] == '/' ? 1 : 0;
      std::size_t e = in.find('/', start);
      if (e == std::string_view::npos) e = in.size();
      out.append(in.substr(0, e));
      in.remove_prefix(e);
    }
  }
  return out;
}

std::string merge(const Parts& base, std::string_view ref_path) {
  if (base.authority && base.path.empty()) return "/" + std::string(ref_path);
  std::size_t cut = base.path.rfind('/');
  if (cut == std::string_view::npos) return std::string(ref_path);
  return std::string(base.path.substr(0, cut + 1)) + std::string(ref_path);
}

}  // namespace

bool has_scheme(std::string_view ref) { return split(ref).scheme.has_value(); }

std::string resolve_iri(std::string_view base_text, std::string_view ref_text) {
  Parts r = split(ref_text);
  Parts b = split(base_text);
  std::optional<std::string_view> scheme, authority, query;
  std::string path;
  if (r.scheme) {
    scheme = r.scheme;
    authority = r.authority;
    path = remove_dot_segments(r.path);
    query = r.query;
  } else {
    scheme = b.scheme;
    if (r.authority) {
      authority = r.authority;
      path = remove_dot_segments(r.path);
      query = r.query;
    } else {
      authority = b.authority;
      if (r.path.empty()) {
        path = std::string(b.path);
        query = r.query ? r.query : b.query;
      } else {
        path = r.path[0] == '/' ? remove_dot_segments(r.path) : remove_dot_segments(merge(b, r.path));
        query = r.query;
      }
    }
  }
  std::string out;
  out.reserve(base_text.size() + ref_text.size());
  if (scheme) {
    out.append(*scheme);
    out.push_back(':');
  }
  if (authority) {
    out.append("//");
    out.append(*authority);
  }
  out.append(path);
  if (query) {
    out.push_back('?');
    out.append(*query);
  }
  if (r.fragment) {
    out.push_back('#');
    out.append(*r.fragment);
  }
  return out;
}

}  // namespace ov::rdf
