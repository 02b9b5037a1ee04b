#include <gtest/gtest.h>

#include "fixture.hpp"
#include "ov/doxal/anchor.hpp"
#include "ov/doxal/belief_index.hpp"

using namespace ov::doxal;
using doxal_test::Graph;
using doxal_test::json;

TEST(DoxalAnchor, DecodeCases) {
  struct C { const char* text; bool ok; };
  const C cases[] = {
      {R"({"DocumentSpan":{"document_id":"d1","start":0,"end":10}})", true},
      {R"({"DocumentSpan":{"end":10,"document_id":"d1","start":0,"note":"x"}})", true},
      {R"({"DocumentSpan":{"document_id":"d1","start":12,"end":3}})", true},
      {R"({"ImageRegion":{"image_id":"i","x":1,"y":2,"width":3,"height":4}})", true},
      {R"({"DocumentSpan":{"document_id":"d1","start":1.0,"end":2}})", false},
      {R"({"PageBox":{"document_id":"d","page":4294967296,"x":0,"y":0,"width":1,"height":1}})", false},
      {R"({"PageBox":{"document_id":"d","page":4294967295,"x":0,"y":0,"width":1,"height":1}})", true},
      {R"({"CodeSymbol":{"file_path":"a","symbol":"f","start_line":-1,"end_line":2}})", false},
      {R"({"CodeSymbol":{"file_path":"a","symbol":"f","start_line":1,"end_line":2}})", true},
      {R"({"TraceSpan":{"trace_id":"t"}})", false},
      {R"({"TraceSpan":["t","s"]})", false},
      {R"({"TraceSpan":{"trace_id":"t","span_id":"s"}})", true},
      {R"({"documentspan":{"document_id":"d1","start":0,"end":10}})", false},
      {R"("DocumentSpan")", false},
      {R"({"RowVersion":{"table":"t","row_id":7,"version":1}})", false},
      {R"({"RowVersion":{"table":"t","row_id":"7","version":1}})", true},
      {R"({"TableCellRange":{"table_id":"t","row_start":0,"row_end":1,"col_start":2,"col_end":3}})", true},
      {R"({"AudioSegment":{"audio_id":"a","start_ms":0,"end_ms":5}})", true},
      {R"({"VideoShot":{"video_id":"v","start_ms":0,"end_ms":"5"}})", false},
      {R"({"VideoFrameRange":{"video_id":"v","start_frame":0,"end_frame":5}})", true},
      {R"({"MetricWindow":{"metric":"m","start_ms":1,"end_ms":2}})", true},
      {R"({"ImageRegion":{"image_id":"i","x":"1","y":2,"width":3,"height":4}})", false},
      {R"({})", false},
      {R"({"DocumentSpan":{"document_id":"d1","start":0,"end":10},"TraceSpan":{"trace_id":"t","span_id":"s"}})",
       false},
      {R"(7)", false},
  };
  for (const auto& c : cases) {
    auto r = anchor_from_property(json(c.text));
    EXPECT_EQ(r.ok(), c.ok) << c.text;
  }
  auto img = anchor_from_property(json(R"({"ImageRegion":{"image_id":"i","x":1,"y":2,"width":3,"height":4}})"));
  EXPECT_EQ(std::get<ImageRegion>(*img), (ImageRegion{"i", 1.0, 2.0, 3.0, 4.0}));
  auto doc = anchor_from_property(json(R"({"DocumentSpan":{"document_id":"d1","start":12,"end":3}})"));
  EXPECT_EQ(std::get<DocumentSpan>(*doc), (DocumentSpan{"d1", 12, 3}));
}

TEST(DoxalAnchor, WriteRoundTripsInDeclarationOrder) {
  const EvidenceAnchor a = PageBox{"doc", 7, 0.5, 1, 2, 3};
  ov::codec::Bytes out;
  ov::codec::Writer w(out);
  write_evidence_anchor(w, a);
  auto v = ov::core::decode_value(ov::core::view_of(out));
  ASSERT_TRUE(v);
  auto back = anchor_from_property(*v);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, a);
  ov::codec::Reader r(ov::core::view_of(out));
  ASSERT_EQ(*r.read_map_header(), 1u);
  EXPECT_EQ(*r.read_str(), "PageBox");
  ASSERT_EQ(*r.read_map_header(), 6u);
  EXPECT_EQ(*r.read_str(), "document_id");

  ov::codec::Bytes arr;
  ov::codec::Writer wa(arr);
  write_evidence_anchor(wa, TraceSpan{"t", "s"}, true);
  auto va = ov::core::decode_value(ov::core::view_of(arr));
  ASSERT_TRUE(va);
  EXPECT_EQ(va->find("TraceSpan")->as_array().size(), 2u);
}

TEST(DoxalBeliefIndex, NodeFields) {
  Graph g;
  g.node("one", R"({"confidence":1})")
      .node("neg", R"({"confidence":-3})")
      .node("txt", R"({"confidence":"0.9"})")
      .node("none")
      .node("vf0", R"({"valid_from":0})")
      .node("vfneg", R"({"valid_from":-5})")
      .node("vffloat", R"({"valid_from":1.5})")
      .node("vftext", R"({"valid_from":"2024"})")
      .node("txto", R"({"tx_to":9})")
      .node("span", R"({"evidence_span":{"DocumentSpan":{"document_id":"d1","start":0,"end":10}}})")
      .node("badspan", R"({"evidence_span":"DocumentSpan"})")
      .node("occnum", R"({"occurrence_id":5})")
      .node("occempty", R"({"occurrence_id":"","blob_ref":"b"})")
      .node("arr", "[1,2]")
      .raw_node("junk", ov::core::Bytes{0xc1});
  const BeliefIndex idx = g.index();
  EXPECT_EQ(idx.confidence.at("one"), 1.0);
  EXPECT_EQ(idx.confidence.at("neg"), -3.0);
  EXPECT_EQ(idx.confidence.at("txt"), 1.0);
  EXPECT_EQ(idx.confidence.at("none"), 1.0);
  EXPECT_EQ(idx.confidence.at("arr"), 1.0);
  EXPECT_EQ(idx.confidence.at("junk"), 1.0);
  EXPECT_EQ(idx.validity.at("vf0"), (Validity{0, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_FALSE(idx.validity.count("vfneg"));
  EXPECT_FALSE(idx.validity.count("vffloat"));
  EXPECT_FALSE(idx.validity.count("vftext"));
  EXPECT_EQ(idx.validity.at("txto"), (Validity{std::nullopt, std::nullopt, std::nullopt, 9}));
  EXPECT_TRUE(idx.provenance.at("span").evidence_span);
  EXPECT_FALSE(idx.provenance.at("badspan").evidence_span);
  EXPECT_FALSE(idx.provenance.at("occnum").occurrence_id);
  EXPECT_EQ(idx.provenance.at("occempty").occurrence_id, "");
  EXPECT_EQ(idx.provenance.at("occempty").blob_ref, "b");
  EXPECT_EQ(idx.provenance.at("arr"), ProvenanceRecord{});
  EXPECT_EQ(idx.access.size(), idx.confidence.size());
  EXPECT_EQ(idx.provenance.size(), idx.confidence.size());
  EXPECT_FALSE(idx.as_of);
  EXPECT_EQ(idx.count, 0u);

  const BeliefIndex empty = Graph{}.index();
  EXPECT_TRUE(empty.confidence.empty() && empty.relations.empty() && empty.access.empty() &&
              empty.validity.empty() && empty.provenance.empty());
}

TEST(DoxalBeliefIndex, Relations) {
  Graph g;
  g.edge("A", "B", "supports").edge("A", "B", "HAS_EVIDENCE").edge("A", "B", "FRIEND_OF").edge("C", "B", "Undercuts");
  g.view.edge_properties[ov::core::EdgeKey{"D", "B"}].push_back(ov::core::make_buf(ov::core::Bytes{0xc1}));
  g.view.edge_properties[ov::core::EdgeKey{"D", "B"}].push_back(
      ov::core::make_buf(doxal_test::mp(R"({"relationship_type":5})")));
  // Edge into a node without a properties entry.
  g.view.edge_properties[ov::core::EdgeKey{"A", "ghost"}].push_back(
      ov::core::make_buf(doxal_test::mp(R"({"relationship_type":"REFUTES"})")));
  const BeliefIndex idx = g.index();
  auto list = idx.relations.at("B");
  std::vector<RelationRef> fromA, fromC;
  for (auto& r : list) (r.source == "A" ? fromA : fromC).push_back(r);
  EXPECT_EQ(fromA, (std::vector<RelationRef>{{"A", RelationKind::Supports}, {"A", RelationKind::Supports}}));
  EXPECT_EQ(fromC, (std::vector<RelationRef>{{"C", RelationKind::Attacks}}));
  EXPECT_EQ(idx.relations.at("ghost").size(), 1u);
  EXPECT_FALSE(idx.relations.count("A"));

  EXPECT_EQ(relation_kind("CONTRADICTS_BELIEF"), RelationKind::Contradicts);
  EXPECT_EQ(relation_kind("corroborates"), RelationKind::Supports);
  EXPECT_EQ(relation_kind("DEFEATS"), RelationKind::Attacks);
  EXPECT_FALSE(relation_kind(""));
  EXPECT_FALSE(relation_kind("REFUTES "));
}

TEST(DoxalBeliefIndex, AccessMeta) {
  auto meta = [](const char* j) { return parse_node_access_meta(ov::core::view_of(doxal_test::mp(j))); };
  auto m = meta(R"({"_owner":"alice","_visibility":"PrIvAtE","_grants":" bob , ,carol "})");
  EXPECT_EQ(m.owner, "alice");
  EXPECT_FALSE(m.is_public);
  EXPECT_TRUE(m.has_acl_keys);
  EXPECT_EQ(m.grants, (std::vector<std::string>{"bob", "carol"}));
  auto n = meta(R"({"_owner":5,"_grants":["x"]})");
  EXPECT_FALSE(n.owner);
  EXPECT_TRUE(n.is_public);
  EXPECT_TRUE(n.has_acl_keys);
  EXPECT_TRUE(n.grants.empty());
  EXPECT_EQ(meta(R"({"a":1})"), NodeAccessMeta{});
  EXPECT_EQ(parse_node_access_meta(ov::core::view_of(ov::core::Bytes{0xc1})), NodeAccessMeta{});
}

TEST(DoxalAnchor, SignedEncodingOfNonNegativeIntegers) {
  // {"VideoShot": {"video_id": "v", "start_ms": int8 5, "end_ms": int64 7}}
  ov::codec::Bytes b;
  ov::codec::Writer w(b);
  w.write_map_header(1);
  w.write_str("VideoShot");
  w.write_map_header(3);
  w.write_str("video_id");
  w.write_str("v");
  w.write_str("start_ms");
  w.write_raw(ov::codec::ByteView(std::vector<std::uint8_t>{0xd0, 0x05}));
  w.write_str("end_ms");
  w.write_raw(ov::codec::ByteView(std::vector<std::uint8_t>{0xd3, 0, 0, 0, 0, 0, 0, 0, 7}));
  auto v = ov::core::decode_value(ov::core::view_of(b));
  ASSERT_TRUE(v);
  auto a = anchor_from_property(*v);
  ASSERT_TRUE(a.ok()) << a.message();
  EXPECT_EQ(std::get<VideoShot>(*a), (VideoShot{"v", 5, 7}));
}
