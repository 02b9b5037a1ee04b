// QuadStore: the durable side store of literal values that a node's
// property map cannot hold (a second or later literal of one subject and
// predicate). One file, rdf_quads.kvs, one table:
//
//   rdf_quads   key   str(graph) str(subject) str(predicate) u32(index)
//               value MessagePack of one JSON value (a literal object)
//
// The key uses the order-preserving encoding of ov::kvs::key, so one
// graph's entries form the key range starting with str(graph) (a graph
// name that is a prefix of another never shares its range), and the values
// of one subject and predicate sort in put order. A layout record beside
// the table names the key and value types; a file whose table was written
// under another layout is refused at open.
//
// Thread-safe: the handle is shared by all request tasks. Each operation
// runs its own short transactions; every commit is durable on return.
// Errors are plain texts (the embedded store's or the codec's).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "ov/kvs/kvs.hpp"
#include "ov/types/value.hpp"
#include "ov/util/result.hpp"

namespace ov::rdf {

inline constexpr std::string_view kQuadTable = "rdf_quads";
inline constexpr std::string_view kQuadStoreFile = "rdf_quads.kvs";

struct StoredQuad {
  std::string subject;    // node-id form
  std::string predicate;  // bare IRI text
  ov::types::Value value;
  friend bool operator==(const StoredQuad&, const StoredQuad&) = default;
};

class QuadStore {
 public:
  // Opens or creates the file and its table; refuses a table of another layout.
  static ov::Result<QuadStore> open(const std::string& path);

  // Appends `value` as the next index of (graph, subject, predicate). The
  // count and the insert share one write transaction, so concurrent puts
  // never take the same index. A key over the store's limit is refused.
  ov::Status put(std::string_view graph, std::string_view subject, std::string_view predicate,
                 const ov::types::Value& value);
  // Removes every entry of the graph; the number removed. An empty graph
  // begins no write transaction.
  ov::Result<std::uint64_t> clear_graph(std::string_view graph);
  // The graph's entries in key order (subject, predicate, put order).
  ov::Result<std::vector<StoredQuad>> scan_graph(std::string_view graph) const;

  const ov::kvs::Store& store() const { return store_; }

 private:
  ov::kvs::Store store_;
  ov::kvs::Table table_;
};

// The names the rest of the server calls.
inline ov::Result<QuadStore> open_quad_store(const std::string& path) { return QuadStore::open(path); }
inline ov::Status put_quad(QuadStore& s, std::string_view graph, std::string_view subject,
                           std::string_view predicate, const ov::types::Value& value) {
  return s.put(graph, subject, predicate, value);
}
inline ov::Result<std::uint64_t> clear_graph_quads(QuadStore& s, std::string_view graph) {
  return s.clear_graph(graph);
}
inline ov::Result<std::vector<StoredQuad>> scan_graph_quads(const QuadStore& s, std::string_view graph) {
  return s.scan_graph(graph);
}

}  // namespace ov::rdf
