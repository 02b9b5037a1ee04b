// The unified query language: lexer, parser and rendering of parse errors.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ov/plan/plan.hpp"

namespace ov::plan {

struct UqlParseError {
  std::string message;
  std::size_t offset = 0;  // byte offset into the query text
  bool operator==(const UqlParseError&) const = default;
};

enum class UqlTokenKind {
  Ident, Number, String, Iri, Pipe, LParen, RParen, LBrace, RBrace, Colon, Comma,
  Gt, Lt, Eq, Range, Arrow, Minus, LBracket, RBracket, Tilde, At,
};

struct UqlToken {
  UqlTokenKind kind{};
  std::string text;   // identifier, string (unescaped) or IRI (with brackets)
  double number = 0;  // number tokens
  std::size_t start = 0, end = 0;
  // Kind and payload; spans are not compared.
  bool same_as(const UqlToken& o) const;
};

// How a token is named in error messages ("`LIMIT`", "number `5`", ...).
std::string uql_token_name(const UqlToken& t);

// Shortest decimal text that reads back as the same value, without exponent.
std::string plain_decimal(double v);

struct UqlLexResult {
  std::vector<UqlToken> tokens;
  std::optional<UqlParseError> error;
};
UqlLexResult lex_uql(std::string_view text);

// The plan, or the first error of the lexer or the parser.
std::variant<Plan, UqlParseError> parse_uql(std::string_view text);

// "UQL parse error: {message}\n  {text}\n  {spaces}^"
std::string format_uql_parse_error(const UqlParseError& e, std::string_view text);

// Deepest FUSE nesting the parser reads.
inline constexpr int kMaxFuseDepth = 64;

}  // namespace ov::plan
