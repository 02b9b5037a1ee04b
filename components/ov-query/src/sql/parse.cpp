#include <algorithm>
#include <string>
#include <vector>

#include "ov/util/text.hpp"
#include "sql/translate.hpp"

namespace ov::query::sql {

ParsedStatements::~ParsedStatements() {
  if (tree_) pg_query__parse_result__free_unpacked(tree_, nullptr);
}

namespace {

// An upper bound of the depth of the tree libpg_query would build, from
// the tokens alone: the parser's output and protobuf stages recurse once
// per level, so a deep text must be refused before it reaches them.
// Within one comma/AND/OR/WHEN-separated segment every operator may nest
// the next; each bracket opens a level of its own.
Result<int> nesting_bound(const std::string& text) {
  PgQueryScanResult scan = pg_query_scan(text.c_str());
  if (scan.error) {
    std::string m = scan.error->message;
    pg_query_free_scan_result(scan);
    return Error(m);
  }
  PgQuery__ScanResult* r =
      pg_query__scan_result__unpack(nullptr, scan.pbuf.len, reinterpret_cast<const uint8_t*>(scan.pbuf.data));
  pg_query_free_scan_result(scan);
  if (!r) return Error("out of memory");
  struct Level {
    int segment_ops = 0;
    int deepest_child = 0;
    int best = 0;
  };
  std::vector<Level> stack(1);
  int bound = 0;
  auto close_segment = [](Level& l) {
    l.best = std::max(l.best, l.segment_ops + l.deepest_child);
    l.segment_ops = 0;
    l.deepest_child = 0;
  };
  for (std::size_t i = 0; i < r->n_tokens; ++i) {
    const int tok = r->tokens[i]->token;
    switch (tok) {
      case '(': case '[':
        stack.emplace_back();
        break;
      case ')': case ']':
        if (stack.size() > 1) {
          Level inner = stack.back();
          stack.pop_back();
          close_segment(inner);
          stack.back().deepest_child = std::max(stack.back().deepest_child, inner.best + 1);
        }
        break;
      case ',': case ';':
      case PG_QUERY__TOKEN__AND: case PG_QUERY__TOKEN__OR: case PG_QUERY__TOKEN__WHEN:
      case PG_QUERY__TOKEN__THEN: case PG_QUERY__TOKEN__ELSE: case PG_QUERY__TOKEN__SELECT:
      case PG_QUERY__TOKEN__FROM: case PG_QUERY__TOKEN__WHERE: case PG_QUERY__TOKEN__HAVING:
      case PG_QUERY__TOKEN__ORDER: case PG_QUERY__TOKEN__GROUP_P: case PG_QUERY__TOKEN__LIMIT:
      case PG_QUERY__TOKEN__OFFSET: case PG_QUERY__TOKEN__ON:
        close_segment(stack.back());
        break;
      case PG_QUERY__TOKEN__IDENT: case PG_QUERY__TOKEN__ICONST: case PG_QUERY__TOKEN__FCONST:
      case PG_QUERY__TOKEN__SCONST: case PG_QUERY__TOKEN__BCONST: case PG_QUERY__TOKEN__XCONST:
      case PG_QUERY__TOKEN__USCONST: case PG_QUERY__TOKEN__UIDENT: case PG_QUERY__TOKEN__PARAM:
      case PG_QUERY__TOKEN__SQL_COMMENT: case PG_QUERY__TOKEN__C_COMMENT:
        break;
      default:
        // Operators and keywords: each may add a level.
        ++stack.back().segment_ops;
        break;
    }
    bound = std::max<int>(bound, int(stack.size()));
  }
  while (stack.size() > 1) {
    Level inner = stack.back();
    stack.pop_back();
    close_segment(inner);
    stack.back().deepest_child = std::max(stack.back().deepest_child, inner.best + 1);
  }
  close_segment(stack.back());
  pg_query__scan_result__free_unpacked(r, nullptr);
  return std::max(bound, stack.back().best);
}

}  // namespace

Result<ParsedStatements> parse_statements(std::string_view text) {
  if (text.find('\0') != std::string_view::npos)
    return Error("invalid byte sequence for encoding \"UTF8\": 0x00");
  if (!ov::util::valid_utf8(text)) return Error("invalid byte sequence for encoding \"UTF8\"");
  const std::string owned(text);
  OV_ASSIGN_OR_RETURN(int depth, nesting_bound(owned));
  if (depth > kMaxDepth)
    return Error("statement nesting exceeds " + std::to_string(kMaxDepth) + " levels");
  PgQueryProtobufParseResult r = pg_query_parse_protobuf(owned.c_str());
  if (r.error) {
    std::string m = r.error->message;
    pg_query_free_protobuf_parse_result(r);
    return Error(m);
  }
  ParsedStatements out;
  out.tree_ = pg_query__parse_result__unpack(nullptr, r.parse_tree.len,
                                             reinterpret_cast<const uint8_t*>(r.parse_tree.data));
  pg_query_free_protobuf_parse_result(r);
  if (!out.tree_) return Error("out of memory");
  return out;
}

}  // namespace ov::query::sql
