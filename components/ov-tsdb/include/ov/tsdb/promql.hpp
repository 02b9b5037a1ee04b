// PromQL: label-matcher patterns, lexer and parser, and the evaluator with
// its aggregations, binary operators and functions.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ov/util/result.hpp"

namespace ov::tsdb {

// ------------------------------------------------------------ patterns
//
// A small backtracking pattern engine of our own: whole-text matches over
// characters (Unicode scalar values), no anchors, no counted repetition.
// Every match runs under a work bound and keeps its backtracking state on
// the heap, so hostile patterns end with an error instead of running away.

struct RegexNode {
  enum class Kind { Empty, Literal, AnyChar, Class, Concat, Alternation, Star, Plus, Optional, Group };
  Kind kind = Kind::Empty;
  char32_t c = 0;                                   // Literal
  std::vector<std::pair<char32_t, char32_t>> ranges;  // Class
  bool negated = false;                             // Class
  std::vector<RegexNode> items;                     // Concat, Alternation; inner at [0] for the rest
  unsigned group = 0;                               // Group
};

struct RegexProgram;

// Compiled matcher pattern (no capture groups).
struct LabelRegex {
  std::shared_ptr<const RegexNode> root;
  std::shared_ptr<const RegexProgram> prog;
  std::string pattern;
};

// Compiled pattern whose parenthesised groups capture (label_replace).
struct CaptureRegex {
  std::shared_ptr<const RegexNode> root;
  std::shared_ptr<const RegexProgram> prog;
  unsigned groups = 0;
};

// Steps one match may take before it fails with kRegexWorkError.
inline constexpr std::uint64_t kRegexWorkLimit = 1'000'000;
// Nesting of parentheses and classes a pattern may have.
inline constexpr unsigned kRegexMaxNesting = 200;
inline constexpr const char* kRegexWorkError = "regex match exceeded its work limit";

ov::Result<LabelRegex> compile_label_regex(std::string_view pattern);
ov::Result<CaptureRegex> compile_capture_regex(std::string_view pattern);
// True when the pattern matches the whole text.
ov::Result<bool> regex_full_match(const LabelRegex& re, std::string_view text);

using CaptureSpan = std::optional<std::pair<std::size_t, std::size_t>>;  // character offsets
// Whole-text match with captures; none when there is no match. Slot 0 is the
// whole text; slot i the last span group i matched, if it took part.
ov::Result<std::optional<std::vector<CaptureSpan>>> capture_full_match(const CaptureRegex& re,
                                                                       std::string_view text);

// ------------------------------------------------------------ values

using LabelSet = std::map<std::string, std::string>;

struct PromqlSample {
  LabelSet labels;
  double value = 0;
};

struct PromqlSeries {
  LabelSet labels;
  std::vector<std::pair<std::int64_t, double>> points;
};

using PromqlVector = std::vector<PromqlSample>;
using PromqlMatrix = std::vector<PromqlSeries>;

struct PromqlValue {
  enum class Kind { Scalar, Vector, Matrix };
  Kind kind = Kind::Scalar;
  double scalar = 0;
  PromqlVector vector;
  PromqlMatrix matrix;

  static PromqlValue of_scalar(double v) {
    PromqlValue p;
    p.scalar = v;
    return p;
  }
  static PromqlValue of_vector(PromqlVector v) {
    PromqlValue p;
    p.kind = Kind::Vector;
    p.vector = std::move(v);
    return p;
  }
  static PromqlValue of_matrix(PromqlMatrix m) {
    PromqlValue p;
    p.kind = Kind::Matrix;
    p.matrix = std::move(m);
    return p;
  }
};

// name 0x01 value 0x02 for each label in name order.
std::string series_signature(const LabelSet& labels);

// ------------------------------------------------------------ syntax

enum class TokenKind {
  Ident, Number, Duration, Str, LBrace, RBrace, LParen, RParen, LBracket, RBracket, Comma,
  Eq, Ne, Re, Nre, Plus, Minus, Star, Slash, Percent, Caret, EqEq, Gt, Lt, Ge, Le
};

struct PromqlToken {
  TokenKind kind = TokenKind::Ident;
  std::string text;       // Ident, Str
  double number = 0;      // Number
  std::int64_t nanos = 0; // Duration
  bool operator==(const PromqlToken& o) const;
};

// Display form used in error texts, e.g. Ident("up"), Number(300.0), RParen.
std::string token_display(const PromqlToken& t);
// Whole token list, or the first lexer error.
ov::Result<std::vector<PromqlToken>> lex_promql(std::string_view text);

enum class MatchOp { Eq, Ne, Re, Nre };

struct LabelMatcher {
  std::string name;
  std::string value;
  MatchOp op = MatchOp::Eq;
  std::optional<LabelRegex> regex;  // present for Re and Nre
};

// Missing labels read as "". Fails only when a pattern exceeds its work bound.
ov::Result<bool> label_matcher_matches(const LabelMatcher& m, const LabelSet& labels);

enum class AggOp { Sum, Avg, Min, Max, Count, Stddev, Stdvar, Topk, Bottomk, Quantile, CountValues };
enum class BinOp { Add, Sub, Mul, Div, Mod, Pow, Eq, Ne, Gt, Lt, Ge, Le, And, Or, Unless };

struct VectorMatching {
  bool on = false;
  std::vector<std::string> labels;
};

struct PromqlExpr {
  enum class Kind { NumberLiteral, StringLiteral, VectorSelector, MatrixSelector, Call, Aggregate, Binary, Neg };
  Kind kind = Kind::NumberLiteral;
  double number = 0;                   // NumberLiteral
  std::string text;                    // StringLiteral value; Call name
  std::vector<LabelMatcher> matchers;  // selectors
  std::int64_t range_ns = 0;           // MatrixSelector
  std::int64_t offset_ns = 0;          // selectors
  std::vector<PromqlExpr> args;        // Call
  AggOp agg = AggOp::Sum;              // Aggregate
  bool by = true;
  std::vector<std::string> grouping;
  std::unique_ptr<PromqlExpr> param;   // Aggregate (optional)
  std::unique_ptr<PromqlExpr> expr;    // Aggregate operand, Neg operand
  BinOp op = BinOp::Add;               // Binary
  bool return_bool = false;
  std::optional<VectorMatching> matching;
  std::unique_ptr<PromqlExpr> lhs, rhs;
};

// Nesting (parentheses, signs, calls, operators) a query may have.
inline constexpr unsigned kPromqlMaxDepth = 256;

ov::Result<PromqlExpr> parse_promql(std::string_view text);

// ------------------------------------------------------------ evaluation

class SeriesSource {
 public:
  virtual ~SeriesSource() = default;
  // Series whose labels satisfy every matcher, with their points in
  // [from, to] (both ends included), ascending. Errors only for pattern
  // work-bound failures; unreadable series come back without points.
  virtual ov::Result<PromqlMatrix> select(const std::vector<LabelMatcher>& matchers, std::int64_t from,
                                          std::int64_t to) const = 0;
};

struct EvalContext {
  std::shared_ptr<const SeriesSource> source;
  std::int64_t lookback_ns = 300'000'000'000;
};

ov::Result<PromqlValue> eval_promql(const EvalContext& ctx, const PromqlExpr& expr, std::int64_t t);
ov::Result<PromqlMatrix> eval_promql_range(const EvalContext& ctx, const PromqlExpr& expr, std::int64_t start,
                                           std::int64_t end, std::int64_t step);
ov::Result<double> eval_scalar_arg(const EvalContext& ctx, const PromqlExpr& expr, std::int64_t t,
                                   std::string_view label);
ov::Result<PromqlValue> eval_promql_call(const EvalContext& ctx, const std::string& name,
                                         const std::vector<PromqlExpr>& args, std::int64_t t);

// label_replace's rewriting (pattern compiled with captures).
ov::Result<PromqlVector> apply_label_replace(PromqlVector samples, const std::string& dst_label,
                                             const std::string& replacement, const std::string& src_label,
                                             const std::string& pattern);

// Number formatting of count_values: shortest round-trip, no exponent.
std::string format_count_value(double v);

}  // namespace ov::tsdb
