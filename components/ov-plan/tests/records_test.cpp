#include <gtest/gtest.h>

#include "fixture.hpp"
#include "ov/plan/records.hpp"

using namespace ov::plan;
using namespace ov::plan::test;
using ov::types::Array;

namespace {
Value obj(Object o) { return Value(std::move(o)); }
Value arr(Array a) { return Value(std::move(a)); }

Object full_span() {
  return {{"trace_id", Value("t1")}, {"span_id", Value("s1")}, {"parent_span_id", Value("")},
          {"service", Value("api")}, {"operation", Value("get")}, {"start_time", Value::i64(-5)},
          {"duration", Value::u64(3)}, {"status", Value("ok")}, {"attributes", obj({})},
          {"events", arr({})}, {"confidence", Value::f64(0.9)}, {"type", Value("Span")}};
}

template <class R>
std::string err(const R& r) {
  return r.ok() ? std::string("OK") : r.error().message;
}
}  // namespace

TEST(PlanRecords, ReadingRules) {
  EXPECT_TRUE(read_span(obj(full_span())).ok());
  auto nullparent = full_span();
  nullparent["parent_span_id"] = Value();
  EXPECT_EQ(err(read_span(obj(nullparent))).rfind("invalid type: ", 0), 0u);

  Object img{{"width", Value::u64(640)}, {"height", Value::u64(480)}, {"blob_ref", Value("b")}};
  auto im = read_image(obj(img));
  ASSERT_TRUE(im.ok());
  EXPECT_EQ(im->format, ImageFormat::Unknown);
  EXPECT_TRUE(im->regions.empty());
  img["format"] = Value("Png");
  EXPECT_EQ(read_image(obj(img))->format, ImageFormat::Png);
  img["format"] = obj({{"Png", Value()}});
  EXPECT_EQ(read_image(obj(img))->format, ImageFormat::Png);
  img["format"] = Value("png");
  EXPECT_EQ(err(read_image(obj(img))), "unknown variant `png`, expected one of `Png`, `Jpeg`, `Unknown`");
  img.erase("format");
  img["width"] = Value::u64(4294967296ull);
  EXPECT_EQ(err(read_image(obj(img))).rfind("invalid value: ", 0), 0u);
  img["width"] = Value::f64(640.0);
  EXPECT_EQ(err(read_image(obj(img))).rfind("invalid type: ", 0), 0u);

  auto shot = read_video(obj({{"duration_ms", Value::u64(5)}, {"frame_rate", Value()}, {"blob_ref", Value("v")},
                              {"shots", arr({arr({Value(), Value::u64(1000), Value::u64(2000)})})}}));
  ASSERT_TRUE(shot.ok()) << shot.error().message;
  EXPECT_FALSE(shot->frame_rate);
  EXPECT_EQ(shot->shots[0].end_ms, 2000u);
  EXPECT_EQ(err(read_video(obj({{"duration_ms", Value::u64(5)}, {"blob_ref", Value("v")},
                                {"shots", arr({arr({Value(), Value::u64(1000)})})}}))),
            "invalid length 2, expected struct VideoShot with 3 elements");
  EXPECT_NE(err(read_video(obj({{"duration_ms", Value::u64(5)}, {"blob_ref", Value("v")}, {"shots", Value()}}))), "OK");

  auto doc = read_document(obj({{"blob_ref", Value("d")}}));
  ASSERT_TRUE(doc.ok());
  EXPECT_TRUE(doc->pages.empty() && doc->chunks.empty() && !doc->language);
  auto chunk = [](Array span) {
    return obj({{"blob_ref", Value("d")},
                {"chunks", arr({obj({{"chunk_id", Value("c")}, {"document_id", Value("d")}, {"span", arr(span)}})})}});
  };
  EXPECT_NE(err(read_document(chunk({Value::u64(3)}))).find("a tuple of size 2"), std::string::npos);
  // A pair of three elements is refused (the codec words this error its own way).
  EXPECT_NE(err(read_document(chunk({Value::u64(3), Value::u64(9), Value::u64(12)}))), "OK");

  auto t = read_tensor(obj({{"dtype", Value("F32")}, {"shape", arr({Value::u64(2)})},
                            {"data", obj({{"F32", arr({Value::u64(1), Value::f64(2.5)})}})}}));
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t->data.if_F32(), (std::vector<float>{1.0f, 2.5f}));
  EXPECT_NE(err(read_tensor(obj({{"dtype", Value("U8")}, {"shape", arr({})},
                                 {"data", obj({{"U8", arr({Value::u64(300)})}})}}))),
            "OK");
  EXPECT_NE(err(read_tensor(obj({{"dtype", Value("F32")}, {"shape", arr({})},
                                 {"data", obj({{"F32", arr({})}, {"I32", arr({})}})}}))),
            "OK");
}

TEST(PlanRecords, EvidenceAnchors) {
  auto text = [](const std::vector<EvidenceAnchor>& a) {
    return a.empty() ? std::string("none") : ov::codec::debug_text(a[0]);
  };
  EXPECT_EQ(text(node_evidence_anchor(full_span(), "Span", "node")),
            "TraceSpan { trace_id: \"t1\", span_id: \"s1\" }");
  EXPECT_EQ(text(node_evidence_anchor(full_span(), "span", "node")), "none");
  EXPECT_EQ(text(node_evidence_anchor(std::nullopt, "Span", "node")), "none");
  auto region = [](double x) {
    return obj({{"x", Value::f64(x)}, {"y", Value::u64(1)}, {"width", Value::u64(2)}, {"height", Value::u64(3)}});
  };
  Object img{{"width", Value::u64(1)}, {"height", Value::u64(1)}, {"blob_ref", Value("b")},
             {"regions", arr({region(5), region(9)})}};
  EXPECT_EQ(text(node_evidence_anchor(img, "Image", "i1")),
            "ImageRegion { image_id: \"i1\", x: 5.0, y: 1.0, width: 2.0, height: 3.0 }");
  img.erase("width");
  EXPECT_EQ(text(node_evidence_anchor(img, "Image", "i1")), "none");
  Object audio{{"sample_rate", Value::u64(8000)}, {"duration_ms", Value::u64(10)}, {"blob_ref", Value("a")},
               {"segments", arr({obj({{"start_ms", Value::u64(1)}, {"end_ms", Value::u64(2)}}),
                                 obj({{"start_ms", Value::u64(3)}})})}};
  EXPECT_EQ(text(node_evidence_anchor(audio, "Audio", "a1")), "none");
  auto block = [](Object b) { return obj({{"number", Value::u64(1)}, {"blocks", arr({obj(std::move(b))})}}); };
  Object doc{{"blob_ref", Value("d")},
             {"pages", arr({block({{"kind", Value("Paragraph")},
                                   {"spans", arr({obj({{"start", Value::u64(4)}, {"end", Value::u64(8)}})})}})})}};
  EXPECT_EQ(text(node_evidence_anchor(doc, "Document", "d1")), "DocumentSpan { document_id: \"d1\", start: 4, end: 8 }");
  Object table_only{{"blob_ref", Value("d")},
                    {"pages", arr({block({{"kind", Value("Table")},
                                          {"table", obj({{"rows", Value::u64(1)}, {"cols", Value::u64(1)}})}})})}};
  EXPECT_EQ(text(node_evidence_anchor(table_only, "Document", "d1")), "none");
}

TEST(PlanOperators, Tensors) {
  Fixture f;
  auto tensor = obj({{"dtype", Value("F64")}, {"shape", arr({Value::u64(2), Value::u64(2)})},
                     {"data", obj({{"F64", arr({Value::u64(1), Value::u64(2), Value::u64(3), Value::u64(4)})}})}});
  f.node("t1", {{"type", Value("grid")}, {"tensor", tensor}});
  f.node("t2", {{"type", Value("grid")}, {"tensor", tensor}});
  f.node("t3", {{"type", Value("grid")}, {"tensor", Value("not a tensor")}});
  auto scan = execute_op(Op::make_TensorScan({"grid"}), {}, f.ctx);
  EXPECT_EQ(sorted_ids(*scan), "t1,t2");
  auto reduce_bad = execute_op(Op::make_TensorOp({TensorOpKind::make_Reduce({2, TensorReduceKind::Sum})}),
                               rows_of({"t1"}), f.ctx);
  EXPECT_TRUE(reduce_bad->empty());
  PlanTensorStore store;
  f.ctx.tensors = &store;
  auto ok = execute_op(Op::make_TensorOp({TensorOpKind::make_Reduce({0, TensorReduceKind::Sum})}),
                       rows_of({"t1", "t2", "t3"}), f.ctx);
  EXPECT_EQ(ids_text(*ok), "t1,t2");
  EXPECT_EQ(store.store.entries.size(), 1u);  // equal results stored once
  auto slice = execute_op(Op::make_TensorOp({TensorOpKind::make_Slice({{{0, 1}}})}), rows_of({"t1"}), f.ctx);
  EXPECT_TRUE(slice->empty());  // fewer ranges than axes
}
