#include <algorithm>
#include <cmath>
#include <functional>

#include "helpers.hpp"
#include "ov/core/snapshot.hpp"

using namespace ovt;

namespace {
std::string empty_hex() {
  return "84a56e6f646573" "90" "a5656467657390" "a66c656467657290"
         "ae73656d616e7469635f73746f7265" "83" "a364696d00" "a369647390" "a46461746190";
}
ov::Status load_hex(DoxalGraph& g, const std::string& h) {
  Bytes b = unhex(h);
  return load_graph_snapshot(g, view_of(b));
}
// A snapshot map with the given sections, written by hand.
Bytes snap(std::initializer_list<std::pair<const char*, Bytes>> sections) {
  ov::codec::Writer w;
  w.write_map_header(sections.size());
  for (const auto& [k, v] : sections) {
    w.write_str(k);
    w.write_raw(view_of(v));
  }
  return w.take();
}
Bytes mp(const std::function<void(ov::codec::Writer&)>& f) {
  ov::codec::Writer w;
  f(w);
  return w.take();
}
}  // namespace

TEST(CoreSnapshot, EmptyGraphIsFiftyFiveBytes) {
  DoxalGraph g;
  auto b = encode_graph_snapshot(g);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->size(), 55u);
  EXPECT_EQ(hex(*b), empty_hex());
}

TEST(CoreSnapshot, NodeEntryAndFloatBytes) {
  DoxalGraph g;
  ASSERT_TRUE(g.add_node("x", raw({0x81, 0xa1, 0x61, 0x01})).ok());
  {
    auto lk = g.embeddings_for_write();
    semantic_store_insert_row(lk.value, "x", {1.0f});
  }
  auto b = encode_graph_snapshot(g);
  ASSERT_TRUE(b.ok());
  std::string h = hex(*b);
  EXPECT_NE(h.find("a56e6f64657391" "92a17894cc81cca16101"), std::string::npos) << h;
  EXPECT_NE(h.find("a364696d01a3696473" "91a178" "a464617461" "91ca3f800000"), std::string::npos) << h;
}

TEST(CoreSnapshot, RoundTripIntoAnotherGraph) {
  DoxalGraph g;
  ASSERT_TRUE(g.add_node("a", raw({0x80})).ok());
  ASSERT_TRUE(g.add_node("b", enc({{"w", Value::f64(0.5)}})).ok());
  ASSERT_TRUE(g.add_edge("a", "b", raw({1})).ok());
  ASSERT_TRUE(g.add_edge("a", "b", raw({2})).ok());
  ASSERT_TRUE(g.add_edge("b", "b", {}).ok());
  {
    auto lk = g.embeddings_for_write();
    semantic_store_insert_row(lk.value, "a", {1, 2, 3});
    semantic_store_insert_row(lk.value, "b", {4, 5, 6});
  }
  auto bytes = encode_graph_snapshot(g);
  ASSERT_TRUE(bytes.ok());
  auto h = DoxalGraph::create();
  ASSERT_TRUE(h->add_node("old", {}).ok());
  ASSERT_TRUE(load_graph_snapshot(*h, view_of(*bytes)).ok());
  EXPECT_FALSE(h->has_node("old"));
  EXPECT_EQ(*h->get_node_properties("a"), raw({0x80}));
  EXPECT_EQ(h->get_node_properties("b"), g.get_node_properties("b"));
  EXPECT_EQ(h->get_edge_properties("a", "b"), (std::vector<Bytes>{raw({1}), raw({2})}));
  EXPECT_TRUE(h->has_edge("b", "b"));
  EXPECT_EQ(h->get_ledger(), g.get_ledger());
  EXPECT_EQ(h->embeddings().value.ids, g.embeddings().value.ids);
  EXPECT_EQ(h->embeddings().value.data, g.embeddings().value.data);
  EXPECT_EQ(h->embeddings().value.dim, 3u);
  EXPECT_EQ(h->change_count(), 1u);  // a load moves the version

  // Loading the empty form wipes everything, the store included.
  ASSERT_TRUE(load_hex(*h, empty_hex()).ok());
  EXPECT_EQ(h->node_count(), 0u);
  EXPECT_EQ(h->edge_count(), 0u);
  EXPECT_TRUE(h->get_ledger().empty());
  EXPECT_EQ(h->embeddings().value.dim, 0u);
  EXPECT_EQ(h->embeddings().value.count(), 0u);
  ASSERT_TRUE(h->add_node("first", {}).ok());
  EXPECT_EQ(h->topology().node_map.at("first"), 0u);
}

TEST(CoreSnapshot, SectionsWithoutLedgerReplayLinesAndSkipDanglingEdges) {
  Bytes nodes = mp([](auto& w) {
    w.write_array_header(3);
    for (auto [id, byte] : {std::pair{"a", 1}, std::pair{"b", 2}, std::pair{"a", 3}}) {
      w.write_array_header(2);
      w.write_str(id);
      w.write_array_header(1);
      w.write_int(byte);
    }
  });
  Bytes edges = mp([](auto& w) {
    w.write_array_header(2);
    w.write_array_header(3); w.write_str("a"); w.write_str("zz"); w.write_array_header(0);
    w.write_array_header(3); w.write_str("a"); w.write_str("b"); w.write_array_header(1);
    w.write_raw(unhex("d00f"));  // int8 15 is still a byte
  });
  DoxalGraph g;
  ASSERT_TRUE(load_graph_snapshot(g, view_of(snap({{"edges", edges}, {"nodes", nodes}}))).ok());
  EXPECT_EQ(g.node_count(), 2u);
  EXPECT_EQ(*g.get_node_properties("a"), raw({3}));
  EXPECT_EQ(g.get_ledger(), (std::vector<std::string>{"ADD_NODE|a|01", "ADD_NODE|b|02", "ADD_NODE|a|03",
                                                       "ADD_EDGE|a|b|0f"}));
}

TEST(CoreSnapshot, ErrorsLeaveTheGraphUntouched) {
  struct Case { const char* what; Bytes input; std::string msg; };
  Bytes bin_prop = mp([](auto& w) {
    w.write_array_header(1); w.write_array_header(2); w.write_str("a"); w.write_bin(std::string_view("x"));
  });
  Bytes short_node = mp([](auto& w) { w.write_array_header(1); w.write_array_header(1); w.write_str("a"); });
  Bytes long_node = mp([](auto& w) {
    w.write_array_header(1); w.write_array_header(3); w.write_str("a"); w.write_array_header(0); w.write_nil();
  });
  Bytes big_byte = mp([](auto& w) {
    w.write_array_header(1); w.write_array_header(2); w.write_str("a"); w.write_array_header(1); w.write_uint(256);
  });
  Bytes neg_byte = mp([](auto& w) {
    w.write_array_header(1); w.write_array_header(2); w.write_str("a"); w.write_array_header(1); w.write_int(-1);
  });
  Bytes bad_id = mp([](auto& w) {
    w.write_array_header(1); w.write_array_header(2); w.write_str("a|b"); w.write_array_header(0);
  });
  Bytes short_edge = mp([](auto& w) { w.write_array_header(1); w.write_array_header(2); w.write_str("a"); w.write_str("b"); });
  Bytes nan_data = mp([](auto& w) {
    w.write_map_header(2); w.write_str("ids"); w.write_array_header(0); w.write_str("data");
    w.write_array_header(1); w.write_f64(std::nan(""));
  });
  Bytes huge_data = mp([](auto& w) {
    w.write_map_header(1); w.write_str("data"); w.write_array_header(1); w.write_f64(1e300);
  });
  Bytes neg_dim = mp([](auto& w) { w.write_map_header(1); w.write_str("dim"); w.write_int(-1); });
  Bytes raw5 = mp([](auto& w) { w.write_array_header(5); for (int i = 0; i < 5; ++i) w.write_nil(); });
  std::vector<Case> cases = {
      {"empty input", {}, "IO error while reading marker: failed to fill whole buffer"},
      {"truncated", unhex("84a56e6f6465"), "IO error while reading data: failed to fill whole buffer"},
      {"top array", unhex("90"), "invalid type: sequence, expected a map"},
      {"top nil", unhex("c0"), "invalid type: unit value, expected a map"},
      {"reserved", unhex("81a178c1"), "wrong msgpack marker Reserved"},
      {"bin property", snap({{"nodes", bin_prop}}), "invalid type: byte array, expected any valid JSON value"},
      {"node of 1", snap({{"nodes", short_node}}), "invalid length 1, expected a tuple of size 2"},
      {"node of 3", snap({{"nodes", long_node}}), "invalid length 3, expected fewer elements in array"},
      {"byte 256", snap({{"nodes", big_byte}}), "invalid value: integer `256`, expected u8"},
      {"byte -1", snap({{"nodes", neg_byte}}), "invalid value: integer `-1`, expected u8"},
      {"unsafe id", snap({{"nodes", bad_id}}), unsafe_id_message("a|b")},
      {"nodes not array", snap({{"nodes", unhex("a178")}}), "invalid type: string \"x\", expected a sequence"},
      {"edge of 2", snap({{"edges", short_edge}}), "invalid length 2, expected a tuple of size 3"},
      {"ledger int", snap({{"ledger", unhex("9101")}}), "invalid type: integer `1`, expected a string"},
      {"store null", snap({{"semantic_store", unhex("c0")}}), "invalid type: unit value, expected struct Raw"},
      {"store nan", snap({{"semantic_store", nan_data}}), "invalid type: unit value, expected f32"},
      {"store huge", snap({{"semantic_store", huge_data}}), "invalid value: floating point `" +
                                                                ov::codec::describe_float(1e300) + "`, expected f32"},
      {"negative dim", snap({{"semantic_store", neg_dim}}), "invalid value: integer `-1`, expected usize"},
      {"raw of 5", snap({{"semantic_store", raw5}}), "invalid length 5, expected fewer elements in array"},
      {"bad utf8", snap({{"ledger", unhex("91a2c328")}}), "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& c : cases) {
    auto g = DoxalGraph::create();
    ASSERT_TRUE(g->add_node("keep", raw({0x80})).ok());
    {
      auto lk = g->embeddings_for_write();
      semantic_store_insert_row(lk.value, "keep", {1});
    }
    auto st = load_graph_snapshot(*g, view_of(c.input));
    ASSERT_FALSE(st.ok()) << c.what;
    EXPECT_EQ(st.message(), c.msg) << c.what;
    EXPECT_TRUE(g->has_node("keep")) << c.what;
    EXPECT_EQ(g->get_ledger().size(), 1u) << c.what;
    EXPECT_EQ(g->embeddings().value.count(), 1u) << c.what;
    EXPECT_EQ(g->change_count(), 0u) << c.what;
  }
}

TEST(CoreSnapshot, SemanticStoreSectionForms) {
  auto load_store = [](Bytes section) {
    DoxalGraph g;
    auto st = load_graph_snapshot(g, view_of(snap({{"semantic_store", std::move(section)}})));
    EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.message());
    return std::move(g.embeddings_for_write().value);
  };
  auto s1 = load_store(mp([](auto& w) {
    w.write_map_header(4); w.write_str("dim"); w.write_uint(0);
    w.write_str("ids"); w.write_array_header(2); w.write_str("p"); w.write_str("q");
    w.write_str("data"); w.write_array_header(5); for (int i = 0; i < 5; ++i) w.write_uint(i);
    w.write_str("other"); w.write_map_header(0);
  }));
  EXPECT_EQ(s1.dim, 2u);
  EXPECT_EQ(s1.norms.size(), 2u);
  EXPECT_EQ(s1.data.size(), 5u);
  auto s2 = load_store(mp([](auto& w) {
    w.write_map_header(1); w.write_str("embeddings"); w.write_map_header(1); w.write_str("e");
    w.write_array_header(2); w.write_f32(1); w.write_f64(2);
  }));
  EXPECT_EQ(s2.dim, 2u);
  EXPECT_EQ(s2.ids, std::vector<std::string>{"e"});
  auto s3 = load_store(mp([](auto& w) {
    w.write_map_header(1); w.write_str("ids"); w.write_array_header(1); w.write_str("only");
  }));
  EXPECT_EQ(s3.count(), 0u);
  auto s4 = load_store(mp([](auto& w) {
    w.write_array_header(3); w.write_nil(); w.write_array_header(1); w.write_str("r");
    w.write_array_header(2); w.write_f32(3); w.write_f32(4);
  }));
  EXPECT_EQ(s4.dim, 2u);
  EXPECT_FLOAT_EQ(s4.norms[0], 5.0f);
}
