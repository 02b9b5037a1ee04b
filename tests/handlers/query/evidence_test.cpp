// The evidence resolver over a blob store of fixed chunks: the selected
// characters or lines, the blob reference of other anchors, and only the
// chunks up to the end of the span are read.
#include <gtest/gtest.h>

#include <map>

#include "ov/core/value_codec.hpp"
#include "ov/stores/blob.hpp"
#include "server/handlers/query/evidence.hpp"

namespace q = ov::server::query;
namespace d = ov::doxal;

namespace {

// One blob "b" cut into the given chunks; counts the chunks read.
class ChunkedBlob final : public ov::stores::BlobStore {
 public:
  explicit ChunkedBlob(std::vector<std::string> chunks) {
    for (std::size_t i = 0; i < chunks.size(); ++i) chunks_["c" + std::to_string(i)] = chunks[i];
  }
  ov::Result<std::optional<std::string>> get_chunk(std::string_view digest) override {
    ++reads;
    auto it = chunks_.find(std::string(digest));
    if (it == chunks_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  ov::Result<std::optional<ov::stores::BlobManifest>> get_manifest(std::string_view digest) override {
    if (digest != "b") return std::optional<ov::stores::BlobManifest>();
    ov::stores::BlobManifest m;
    for (std::size_t i = 0; i < chunks_.size(); ++i) m.chunks.push_back("c" + std::to_string(i));
    return std::optional<ov::stores::BlobManifest>(m);
  }
  ov::Result<ov::stores::PutChunkResult> put_chunk(std::string_view) override { return ov::Error("read only"); }
  ov::Status put_manifest(std::string_view, const ov::stores::BlobManifest&) override { return ov::Error("read only"); }
  ov::Result<std::uint64_t> add_ref(std::string_view) override { return std::uint64_t{0}; }
  ov::Result<std::uint64_t> release_ref(std::string_view) override { return std::uint64_t{0}; }
  ov::Result<std::uint64_t> get_ref_count(std::string_view) override { return std::uint64_t{0}; }
  ov::Result<ov::stores::GcResult> collect_garbage() override { return ov::stores::GcResult{}; }
  ov::Result<std::uint64_t> chunk_count() override { return std::uint64_t{chunks_.size()}; }
  ov::Result<std::uint64_t> blob_count() override { return std::uint64_t{1}; }

  int reads = 0;

 private:
  std::map<std::string, std::string> chunks_;
};

std::optional<std::string> excerpt(const std::shared_ptr<ChunkedBlob>& store, const d::EvidenceAnchor& a,
                                   std::optional<std::string> ref = std::string("b")) {
  auto r = q::CasEvidenceResolver(store).resolve_in_blob(a, ref);
  if (!r) return std::nullopt;
  return r->excerpt;
}

}  // namespace

TEST(EvidenceResolver, CharactersOfADocumentSpan) {
  auto store = std::make_shared<ChunkedBlob>(std::vector<std::string>{"abcd", "efgh", "ij"});
  struct Case {
    std::uint64_t start, end;
    std::string text;
  };
  for (const auto& c : {Case{3, 7, "defg"}, Case{8, 100, "ij"}, Case{20, 30, ""}, Case{5, 2, ""}})
    EXPECT_EQ(excerpt(store, d::DocumentSpan{"doc", c.start, c.end}), c.text) << c.start << ".." << c.end;
  store->reads = 0;
  EXPECT_EQ(excerpt(store, d::DocumentSpan{"doc", 0, 2}), "ab");
  EXPECT_EQ(store->reads, 1);  // the first chunk covers the span
  // Characters, not bytes; a broken sequence reads as U+FFFD.
  auto utf8 = std::make_shared<ChunkedBlob>(std::vector<std::string>{"h\xc3\xa9llo \xff!"});
  EXPECT_EQ(excerpt(utf8, d::DocumentSpan{"doc", 1, 8}), "\xc3\xa9llo \xef\xbf\xbd!");
}

TEST(EvidenceResolver, LinesOfACodeSymbol) {
  auto store = std::make_shared<ChunkedBlob>(std::vector<std::string>{"zero\r\none\n", "two\nthree\n", "four\n"});
  EXPECT_EQ(excerpt(store, d::CodeSymbol{"f.py", "f", 0, 2}), "zero\none");
  EXPECT_EQ(store->reads, 1);
  EXPECT_EQ(excerpt(store, d::CodeSymbol{"f.py", "f", 3, 9}), "three\nfour");
  EXPECT_EQ(excerpt(store, d::CodeSymbol{"f.py", "f", 5, 9}), "");
}

TEST(EvidenceResolver, OtherAnchorsAndMisses) {
  auto store = std::make_shared<ChunkedBlob>(std::vector<std::string>{"x"});
  auto r = q::CasEvidenceResolver(store).resolve_in_blob(d::TraceSpan{"t", "s"}, std::string("missing"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, "blob");
  EXPECT_EQ(r->blob_ref, "missing");
  EXPECT_EQ(r->note, "resolved via the engine's blob CAS (CasEvidenceResolver)");
  EXPECT_FALSE(q::CasEvidenceResolver(store).resolve_in_blob(d::DocumentSpan{"doc", 0, 1}, std::nullopt));
  EXPECT_FALSE(q::CasEvidenceResolver(store).resolve_in_blob(d::DocumentSpan{"doc", 0, 1}, std::string("missing")));
  // The anchor names a node of the view; its "blob_ref" names the blob.
  ov::core::GraphView view;
  view.view_add_node("doc", *ov::core::encode_value(ov::types::Value(ov::types::Object{{"blob_ref", ov::types::Value("b")}})));
  view.view_add_node("bare", *ov::core::encode_value(ov::types::Value(ov::types::Object{})));
  q::CasEvidenceResolver resolver(store, &view);
  EXPECT_EQ(resolver.resolve(d::DocumentSpan{"doc", 0, 1})->excerpt, "x");
  EXPECT_FALSE(resolver.resolve(d::DocumentSpan{"bare", 0, 1}));
  EXPECT_FALSE(resolver.resolve(d::DocumentSpan{"absent", 0, 1}));
}
