// Full-text index of (node id, text) documents with BM25-ranked search.
//
// Documents are analysed with "en_stem" (split at non-alphanumeric
// characters, full Unicode lowercasing, English Snowball stemming) and
// applied by background indexing threads in the order they were added.
// Nothing becomes visible to searches before commit_text_index. Owners of
// a shared index serialise all calls on it with one mutex; add may be
// called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ov/util/result.hpp"

namespace ov::text {

struct TextFieldSpec {
  std::string name;
  std::string tokenizer;  // "raw" or "en_stem"
  bool positions = false; // term frequencies and positions recorded
  bool stored = false;
  bool operator==(const TextFieldSpec&) const = default;
};

struct TextIndexSchema {
  std::vector<TextFieldSpec> fields;
  std::uint32_t node_id_field = 0;
  std::uint32_t text_field = 1;
  bool operator==(const TextIndexSchema&) const = default;
};

// "node_id" (raw, stored) then "text" (en_stem, positions, not stored).
TextIndexSchema build_text_index_schema();

// A library index that has been opened or created but does not serve yet.
class RawTextIndex {
 public:
  struct Impl;
  RawTextIndex();
  explicit RawTextIndex(std::unique_ptr<Impl> impl);
  RawTextIndex(RawTextIndex&&) noexcept;
  RawTextIndex& operator=(RawTextIndex&&) noexcept;
  ~RawTextIndex();
  std::unique_ptr<Impl> release();

 private:
  std::unique_ptr<Impl> impl_;
};

class TextIndex {
 public:
  struct Impl;
  explicit TextIndex(std::unique_ptr<Impl> impl);
  TextIndex(TextIndex&&) noexcept;
  TextIndex& operator=(TextIndex&&) noexcept;
  // Stops the indexing threads; uncommitted documents are lost and the
  // directory's writer lock is released.
  ~TextIndex();
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// An empty in-memory index with the given schema.
Result<RawTextIndex> create_in_memory_text_index(const TextIndexSchema& schema);

// Starts the writer (indexing threads, bounded document queue) and the
// reader. Fails on a schema other than the text-index schema.
Result<TextIndex> open_text_index(RawTextIndex index);

// Opens the index stored in an existing directory, or creates one there.
// Fails when the directory is missing, holds an index of another schema,
// or another writer holds its lock.
Result<TextIndex> open_text_index_in_dir(const std::string& dir);

// Upsert: replaces every earlier document of the node id. Blocks while the
// document queue is full. A failure to index is reported by the next commit.
void add_text_document(TextIndex& index, std::string_view node_id, std::string_view text);

// Removes every document of the node id (effective at the next commit).
void delete_text_documents(TextIndex& index, std::string_view node_id);

// Publishes every addition and deletion made so far and reloads the reader.
Status commit_text_index(TextIndex& index);

// At most `limit` (node id, BM25 score) pairs, best first. Never fails:
// an empty or blank query, limit 0 or a query that does not parse give an
// empty list.
std::vector<std::pair<std::string, float>> search_text_index(TextIndex& index, std::string_view query,
                                                             std::uint64_t limit);

// The index terms of a text under "en_stem", in text order.
std::vector<std::string> en_stem_terms(std::string_view text);

// A directory name for an index named after a graph or stream. Distinct
// names always map to distinct directory names, also on file systems that
// ignore letter case: [a-z0-9] stay, every other byte becomes "_" and two
// hex digits; very long names end in a digest of the full name.
std::string text_index_dir_name(std::string_view name);

}  // namespace ov::text
