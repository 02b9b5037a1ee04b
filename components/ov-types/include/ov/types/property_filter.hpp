// Property filters over one property map, and the resource selectors of
// access grants. Both are pure and never fail.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ov/types/value.hpp"

namespace ov::types {

enum class CompareOp : std::uint8_t { Eq = 0, Ne = 1, Lt = 2, Le = 3, Gt = 4, Ge = 5 };

struct PropertyFilter;

struct FilterAnd { std::vector<PropertyFilter> parts; };
struct FilterOr { std::vector<PropertyFilter> parts; };
struct FilterNot { std::shared_ptr<const PropertyFilter> inner; };
struct FilterCompare { std::string key; CompareOp op = CompareOp::Eq; Value value; };
struct FilterIn { std::string key; std::vector<Value> values; };
struct FilterBetween { std::string key; Value low; Value high; };
struct FilterIsNull { std::string key; };
struct FilterIsNotNull { std::string key; };

struct PropertyFilter {
  std::variant<FilterAnd, FilterOr, FilterNot, FilterCompare, FilterIn, FilterBetween,
               FilterIsNull, FilterIsNotNull>
      node;

  static PropertyFilter all_of(std::vector<PropertyFilter> parts) { return {FilterAnd{std::move(parts)}}; }
  static PropertyFilter any_of(std::vector<PropertyFilter> parts) { return {FilterOr{std::move(parts)}}; }
  static PropertyFilter negate(PropertyFilter f) {
    return {FilterNot{std::make_shared<const PropertyFilter>(std::move(f))}};
  }
  static PropertyFilter compare(std::string key, CompareOp op, Value v) {
    return {FilterCompare{std::move(key), op, std::move(v)}};
  }
  static PropertyFilter in(std::string key, std::vector<Value> values) {
    return {FilterIn{std::move(key), std::move(values)}};
  }
  static PropertyFilter between(std::string key, Value low, Value high) {
    return {FilterBetween{std::move(key), std::move(low), std::move(high)}};
  }
  static PropertyFilter is_null(std::string key) { return {FilterIsNull{std::move(key)}}; }
  static PropertyFilter is_not_null(std::string key) { return {FilterIsNotNull{std::move(key)}}; }
};

enum class Ordering : std::uint8_t { Less, Equal, Greater, Incomparable };

// Numbers compare as 64-bit floats; any other pair by the bytes of their
// json_value_text forms.
Ordering compare_json_values(const Value& a, const Value& b);
// Empty for null, the characters of a text, compact JSON otherwise.
std::string json_value_text(const Value& v);

bool property_filter_matches(const PropertyFilter& filter, const Object& properties);

struct ResourceSelector {
  enum class Kind : std::uint8_t { All, Pattern, Label, Graph };
  Kind kind = Kind::All;
  std::string text;

  static ResourceSelector all() { return {Kind::All, {}}; }
  static ResourceSelector pattern(std::string p) { return {Kind::Pattern, std::move(p)}; }
  static ResourceSelector label(std::string l) { return {Kind::Label, std::move(l)}; }
  static ResourceSelector graph(std::string g) { return {Kind::Graph, std::move(g)}; }
};

struct ResourceRef {
  std::string graph;
  std::optional<std::string> label;
};
using AccessTarget = ResourceRef;

bool resource_selector_matches(const ResourceSelector& selector, const ResourceRef& target);

}  // namespace ov::types
