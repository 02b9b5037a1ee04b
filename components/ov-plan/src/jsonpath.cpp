#include <cstdlib>

#include "ops_internal.hpp"
#include "ov/types/json_bridge.hpp"

namespace ov::plan::detail {

using ov::types::Value;

std::optional<std::vector<PathStep>> parse_json_path(std::string_view p) {
  std::vector<PathStep> steps;
  std::size_t i = 0;
  while (i < p.size() && p[i] == ' ') ++i;
  if (i >= p.size() || p[i] != '$') return std::nullopt;
  ++i;
  // Bounded by the text length: every step consumes at least one byte.
  while (i < p.size()) {
    char c = p[i];
    if (c == '.') {
      ++i;
      if (i < p.size() && p[i] == '*') {
        steps.push_back({PathStep::Wild, "", 0});
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < p.size() && p[j] != '.' && p[j] != '[') ++j;
      if (j == i) return std::nullopt;
      steps.push_back({PathStep::Key, std::string(p.substr(i, j - i)), 0});
      i = j;
    } else if (c == '[') {
      ++i;
      if (i < p.size() && p[i] == '*') {
        if (i + 1 >= p.size() || p[i + 1] != ']') return std::nullopt;
        steps.push_back({PathStep::Wild, "", 0});
        i += 2;
      } else if (i < p.size() && (p[i] == '\'' || p[i] == '"')) {
        char q = p[i++];
        std::size_t j = p.find(q, i);
        if (j == std::string_view::npos || j + 1 >= p.size() || p[j + 1] != ']') return std::nullopt;
        steps.push_back({PathStep::Key, std::string(p.substr(i, j - i)), 0});
        i = j + 2;
      } else {
        std::size_t j = i;
        if (j < p.size() && p[j] == '-') ++j;
        std::size_t digits = j;
        while (j < p.size() && p[j] >= '0' && p[j] <= '9') ++j;
        if (j == digits || j >= p.size() || p[j] != ']' || j - digits > 18) return std::nullopt;
        steps.push_back({PathStep::Index, "", std::strtoll(std::string(p.substr(i, j - i)).c_str(), nullptr, 10)});
        i = j + 1;
      }
    } else {
      return std::nullopt;
    }
  }
  return steps;
}

std::vector<const Value*> eval_json_path(const std::vector<PathStep>& path, const Value& root) {
  std::vector<const Value*> cur{&root};
  for (auto& s : path) {
    std::vector<const Value*> next;
    for (auto* v : cur) {
      if (s.kind == PathStep::Key) {
        if (auto* m = v->find(s.key)) next.push_back(m);
      } else if (s.kind == PathStep::Index) {
        if (!v->is_array()) continue;
        auto& a = v->as_array();
        auto n = static_cast<std::int64_t>(a.size());
        std::int64_t i = s.index < 0 ? n + s.index : s.index;
        if (i >= 0 && i < n) next.push_back(&a[static_cast<std::size_t>(i)]);
      } else {
        if (v->is_array())
          for (auto& e : v->as_array()) next.push_back(&e);
        else if (v->is_object())
          for (auto& [k, e] : v->as_object()) next.push_back(&e);
      }
    }
    cur = std::move(next);
  }
  return cur;
}

bool json_contains(const Value& a, const Value& b) {
  if (a.is_array()) {
    if (b.is_array()) {
      for (auto& be : b.as_array()) {
        bool found = false;
        for (auto& ae : a.as_array())
          if (json_contains(ae, be)) { found = true; break; }
        if (!found) return false;
      }
      return true;
    }
    for (auto& ae : a.as_array())
      if (json_contains(ae, b)) return true;
    return false;
  }
  if (a.is_object() && b.is_object()) {
    for (auto& [k, bv] : b.as_object()) {
      auto* av = a.find(k);
      if (!av || !json_contains(*av, bv)) return false;
    }
    return true;
  }
  return a == b;
}

bool json_path_op_holds(const std::vector<PathStep>& path, const Value& root, const JsonPathOp& op) {
  auto matches = eval_json_path(path, root);
  if (op.index() == JsonPathOp::kExists) return !matches.empty();
  if (auto* e = op.if_Eq()) {
    Value want = ov::types::value_from_json(e->value);
    for (auto* m : matches) {
      if (*m == want) return true;
      if (want.is_string()) {
        std::string t;
        if (m->is_string()) t = m->as_string();
        else if (m->is_number() || m->is_bool()) t = ov::types::to_json_text(*m);
        else continue;
        if (t == want.as_string()) return true;
      }
    }
    return false;
  }
  if (auto* c = op.if_Contains()) {
    Value want = ov::types::value_from_json(c->value);
    for (auto* m : matches)
      if (json_contains(*m, want)) return true;
  }
  return false;
}

}  // namespace ov::plan::detail
