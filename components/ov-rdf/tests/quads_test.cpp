#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ov/kvs/kvs.hpp"
#include "ov/rdf/quads.hpp"
#include "ov/util/testing/temp_dir.hpp"

namespace ov::rdf {
namespace {

using ov::types::Object;
using ov::types::Value;
using ov::util::testing::TempDir;

Value lit(const std::string& v) {
  Object o;
  o.emplace("datatype", Value("http://www.w3.org/2001/XMLSchema#string"));
  o.emplace("value", Value(v));
  return Value(std::move(o));
}

QuadStore open_in(const TempDir& d) {
  auto s = open_quad_store((d.path / kQuadStoreFile).string());
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.message());
  return std::move(s).value();
}

// The indexes stored for one graph, in key order.
std::vector<std::uint32_t> stored_indexes(const QuadStore& s, std::string_view graph) {
  std::vector<std::uint32_t> out;
  auto r = s.store().begin_read();
  if (!r.ok()) {
    ADD_FAILURE() << r.message();
    return out;
  }
  auto t = r->table(kQuadTable);
  if (!t.ok()) {
    ADD_FAILURE() << t.message();
    return out;
  }
  std::string prefix = ov::kvs::key::encode_str(graph);
  EXPECT_TRUE(r->scan(*t, ov::kvs::Range::with_prefix(prefix), [&](std::string_view k, std::string_view) {
                 out.push_back(*ov::kvs::key::Reader(k.substr(k.size() - 4)).u32());
                 return true;
               }).ok());
  return out;
}

TEST(RdfQuadStore, PutsTakeConsecutiveIndexesAndScanInKeyOrder) {
  TempDir d("ov-rdf");
  auto s = open_in(d);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(put_quad(s, "g", "<http://ex/s>", "http://ex/p", lit("same")).ok());
  EXPECT_EQ(stored_indexes(s, "g"), (std::vector<std::uint32_t>{0, 1, 2}));

  ASSERT_TRUE(put_quad(s, "g", "<http://ex/s>", "http://ex/a", lit("first")).ok());
  ASSERT_TRUE(put_quad(s, "g", "<http://ex/s>", "http://ex/a", lit("second")).ok());
  ASSERT_TRUE(put_quad(s, "g", "<http://ex/r>", "http://ex/z", lit("r")).ok());
  auto scan = scan_graph_quads(s, "g");
  ASSERT_TRUE(scan.ok());
  std::vector<StoredQuad> want = {
      {"<http://ex/r>", "http://ex/z", lit("r")},          {"<http://ex/s>", "http://ex/a", lit("first")},
      {"<http://ex/s>", "http://ex/a", lit("second")},     {"<http://ex/s>", "http://ex/p", lit("same")},
      {"<http://ex/s>", "http://ex/p", lit("same")},       {"<http://ex/s>", "http://ex/p", lit("same")},
  };
  EXPECT_EQ(*scan, want);
}

TEST(RdfQuadStore, GraphsWhoseNamesArePrefixesStayApart) {
  TempDir d("ov-rdf");
  auto s = open_in(d);
  EXPECT_EQ(*clear_graph_quads(s, "g"), 0u);
  EXPECT_TRUE(scan_graph_quads(s, "g")->empty());
  ASSERT_TRUE(put_quad(s, "g", "_:b", "http://ex/p", lit("in g")).ok());
  ASSERT_TRUE(put_quad(s, "g2", "_:b", "http://ex/p", lit("in g2")).ok());
  ASSERT_TRUE(put_quad(s, "g2", "_:b", "http://ex/p", lit("in g2 again")).ok());
  EXPECT_EQ(scan_graph_quads(s, "g")->size(), 1u);
  EXPECT_EQ(scan_graph_quads(s, "g2")->size(), 2u);

  EXPECT_EQ(*clear_graph_quads(s, "g"), 1u);
  EXPECT_TRUE(scan_graph_quads(s, "g")->empty());
  EXPECT_EQ(scan_graph_quads(s, "g2")->size(), 2u);
  ASSERT_TRUE(put_quad(s, "g", "_:b", "http://ex/p", lit("again")).ok());
  EXPECT_EQ(stored_indexes(s, "g"), (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(*clear_graph_quads(s, "g2"), 2u);
  EXPECT_EQ(scan_graph_quads(s, "g")->size(), 1u);
}

TEST(RdfQuadStore, ReopenKeepsEntries) {
  TempDir d("ov-rdf");
  {
    auto s = open_in(d);
    ASSERT_TRUE(put_quad(s, "g", "_:b", "http://ex/p", lit("kept")).ok());
  }
  auto s = open_in(d);
  auto scan = scan_graph_quads(s, "g");
  ASSERT_TRUE(scan.ok());
  ASSERT_EQ(scan->size(), 1u);
  EXPECT_EQ((*scan)[0].value, lit("kept"));
}

TEST(RdfQuadStore, RefusesForeignLayoutBadValuesAndLongKeys) {
  TempDir d("ov-rdf");
  std::string path = (d.path / "foreign.kvs").string();
  {
    auto raw = ov::kvs::Store::open(path);
    ASSERT_TRUE(raw.ok());
    auto t = raw->open_table(kQuadTable);
    ASSERT_TRUE(t.ok());
  }
  auto foreign = open_quad_store(path);
  ASSERT_FALSE(foreign.ok());
  EXPECT_NE(foreign.message().find("another layout"), std::string::npos) << foreign.message();

  auto s = open_in(d);
  std::string long_subject = "<http://ex/" + std::string(600, 'a') + ">";
  auto put = put_quad(s, "g", long_subject, "http://ex/p", lit("x"));
  ASSERT_FALSE(put.ok());
  EXPECT_TRUE(scan_graph_quads(s, "g")->empty());

  // A value that is not MessagePack fails the scan as a whole.
  ASSERT_TRUE(put_quad(s, "g", "_:a", "http://ex/p", lit("fine")).ok());
  {
    auto raw = ov::kvs::Store::open(s.store().path());
    ASSERT_TRUE(raw.ok());
    auto w = raw->begin_write();
    ASSERT_TRUE(w.ok());
    auto t = w->table(kQuadTable);
    std::string k = ov::kvs::key::Builder().str("g").str("_:z").str("http://ex/p").u32(0).take();
    ASSERT_TRUE(w->put(*t, k, std::string("\xc1", 1)).ok());
    ASSERT_TRUE(w->commit().ok());
  }
  auto scan = scan_graph_quads(s, "g");
  EXPECT_FALSE(scan.ok());
}

TEST(RdfQuadStore, ConcurrentPutsNeverShareAnIndex) {
  TempDir d("ov-rdf");
  auto s = open_in(d);
  constexpr int kThreads = 16;
  constexpr int kEach = 8;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        EXPECT_TRUE(put_quad(s, "g", "<http://ex/s>", "http://ex/p", lit(std::to_string(t * kEach + i))).ok());
    });
  for (auto& t : ts) t.join();
  auto idx = stored_indexes(s, "g");
  ASSERT_EQ(idx.size(), std::size_t(kThreads * kEach));
  for (std::size_t i = 0; i < idx.size(); ++i) EXPECT_EQ(idx[i], i);
  std::set<std::string> values;
  auto sc = scan_graph_quads(s, "g");
  ASSERT_TRUE(sc.ok()) << sc.message();
  for (const auto& q : *sc) {
    const Value* v = q.value.find("value");
    ASSERT_TRUE(v && v->is_string()) << q.subject << " " << q.predicate;
    values.insert(v->as_string());
  }
  EXPECT_EQ(values.size(), std::size_t(kThreads * kEach));
}

}  // namespace
}  // namespace ov::rdf
