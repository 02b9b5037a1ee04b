#include "ov/tensor/tensor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace ov::tensor;

namespace {
Tensor mk(std::vector<std::uint64_t> shape, TensorData d) {
  auto r = make_tensor(std::move(shape), std::move(d));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.message());
  return *r;
}
const double kInf = std::numeric_limits<double>::infinity();
}  // namespace

TEST(Tensor, MakeTensorChecksElementCount) {
  auto r = make_tensor({2, 3}, std::vector<float>(5));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "tensor buffer len 5 != shape product 6 (shape [2, 3])");
  auto s = mk({}, std::vector<std::int64_t>{7});
  EXPECT_EQ(s.dtype, TensorDtype::I64);
  EXPECT_EQ(row_major_strides({2, 3, 4}), (std::vector<std::uint64_t>{12, 4, 1}));
  EXPECT_TRUE(row_major_strides({}).empty());
}

TEST(Tensor, Conversions) {
  const std::vector<double> v{1.9, -1.9, std::nan(""), 1e20, -1e20, 300.0, -5.0};
  EXPECT_EQ(std::get<std::vector<std::int32_t>>(from_f64_values(TensorDtype::I32, v)),
            (std::vector<std::int32_t>{1, -1, 0, 2147483647, -2147483647 - 1, 300, -5}));
  EXPECT_EQ(std::get<std::vector<std::int64_t>>(from_f64_values(TensorDtype::I64, v)),
            (std::vector<std::int64_t>{1, -1, 0, std::numeric_limits<std::int64_t>::max(),
                                       std::numeric_limits<std::int64_t>::min(), 300, -5}));
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(from_f64_values(TensorDtype::U8, v)),
            (std::vector<std::uint8_t>{1, 0, 0, 255, 0, 255, 0}));
  auto f = std::get<std::vector<float>>(from_f64_values(TensorDtype::F32, {1e300, -1e300}));
  EXPECT_EQ(f[0], INFINITY);
  EXPECT_EQ(f[1], -INFINITY);
}

TEST(Tensor, SliceCases) {
  // [[0,1,2],[3,4,5],[6,7,8],[9,10,11]]
  std::vector<std::int32_t> d(12);
  for (int i = 0; i < 12; ++i) d[i] = i;
  const Tensor t = mk({4, 3}, d);
  auto a = slice_tensor(t, {{1, 3}, {1, 3}});
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->shape, (std::vector<std::uint64_t>{2, 2}));
  EXPECT_EQ(std::get<std::vector<std::int32_t>>(a->data), (std::vector<std::int32_t>{4, 5, 7, 8}));
  auto e = slice_tensor(t, {{2, 2}, {0, 3}});
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->shape, (std::vector<std::uint64_t>{0, 3}));
  EXPECT_EQ(element_count(e->data), 0u);

  auto bad = slice_tensor(t, {{2, 5}, {0, 3}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.message(), "slice range (2, 5) out of bounds on axis 0 (dim 4)");
  auto rev = slice_tensor(t, {{0, 4}, {2, 1}});
  ASSERT_FALSE(rev.ok());
  EXPECT_EQ(rev.message(), "slice range (2, 1) out of bounds on axis 1 (dim 3)");
  auto cnt = slice_tensor(t, {{0, 1}});
  ASSERT_FALSE(cnt.ok());
  EXPECT_EQ(cnt.message(), "slice needs one range per axis: got 1 ranges for 2 dims");

  const Tensor s = mk({}, std::vector<double>{2.5});
  EXPECT_EQ(*slice_tensor(s, {}), s);
}

TEST(Tensor, WrappedShapeNeverReadsPastData) {
  // 2^32 * 2^32 wraps to 0, which matches an empty buffer.
  auto t = make_tensor({1ull << 32, 1ull << 32}, std::vector<float>{});
  ASSERT_TRUE(t.ok());
  EXPECT_FALSE(slice_tensor(*t, {{0, 1}, {0, 1}}).ok());
  EXPECT_FALSE(reduce_tensor(*t, 0, TensorReduceKind::Sum).ok());
}

TEST(Tensor, ReduceCases) {
  const Tensor m = mk({2, 3}, std::vector<double>{1, 2, 3, 4, 5, 6});
  struct Case {
    std::uint64_t axis;
    TensorReduceKind kind;
    std::vector<double> want;
  };
  const std::vector<Case> cases{
      {0, TensorReduceKind::Sum, {5, 7, 9}},   {1, TensorReduceKind::Sum, {6, 15}},
      {0, TensorReduceKind::Mean, {2.5, 3.5, 4.5}}, {1, TensorReduceKind::Max, {3, 6}},
      {0, TensorReduceKind::Min, {1, 2, 3}},
  };
  for (const auto& c : cases) {
    auto r = reduce_tensor(m, c.axis, c.kind);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(std::get<std::vector<double>>(r->data), c.want);
    EXPECT_EQ(r->shape.size(), 1u);
  }
  auto bad = reduce_tensor(m, 2, TensorReduceKind::Sum);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.message(), "reduce axis 2 out of range for 2 dims");
  EXPECT_FALSE(reduce_tensor(mk({}, std::vector<double>{1}), 0, TensorReduceKind::Sum).ok());

  auto r1 = reduce_tensor(mk({3}, std::vector<float>{1, 2, 3}), 0, TensorReduceKind::Sum);
  EXPECT_TRUE(r1->shape.empty());
  EXPECT_EQ(std::get<std::vector<float>>(r1->data), std::vector<float>{6});

  EXPECT_EQ(std::get<std::vector<std::int32_t>>(
                reduce_tensor(mk({2}, std::vector<std::int32_t>{1, 2}), 0, TensorReduceKind::Mean)->data),
            std::vector<std::int32_t>{1});

  const Tensor n = mk({3}, std::vector<double>{std::nan(""), 1.0, std::nan("")});
  EXPECT_EQ(std::get<std::vector<double>>(reduce_tensor(n, 0, TensorReduceKind::Max)->data)[0], 1.0);
  EXPECT_EQ(std::get<std::vector<double>>(reduce_tensor(n, 0, TensorReduceKind::Min)->data)[0], 1.0);
  EXPECT_TRUE(std::isnan(std::get<std::vector<double>>(reduce_tensor(n, 0, TensorReduceKind::Sum)->data)[0]));
}

TEST(Tensor, ReduceEmptyAxis) {
  const Tensor f = mk({3, 0}, std::vector<double>{});
  EXPECT_EQ(std::get<std::vector<double>>(reduce_tensor(f, 1, TensorReduceKind::Sum)->data),
            std::vector<double>(3, 0.0));
  EXPECT_EQ(std::get<std::vector<double>>(reduce_tensor(f, 1, TensorReduceKind::Mean)->data),
            std::vector<double>(3, 0.0));
  EXPECT_EQ(std::get<std::vector<double>>(reduce_tensor(f, 1, TensorReduceKind::Max)->data),
            std::vector<double>(3, -kInf));
  const Tensor i = mk({3, 0}, std::vector<std::int32_t>{});
  EXPECT_EQ(std::get<std::vector<std::int32_t>>(reduce_tensor(i, 1, TensorReduceKind::Max)->data),
            std::vector<std::int32_t>(3, -2147483647 - 1));
  EXPECT_EQ(std::get<std::vector<std::int32_t>>(reduce_tensor(i, 1, TensorReduceKind::Min)->data),
            std::vector<std::int32_t>(3, 2147483647));
  const Tensor u = mk({3, 0}, std::vector<std::uint8_t>{});
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(reduce_tensor(u, 1, TensorReduceKind::Max)->data),
            std::vector<std::uint8_t>(3, 0));
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(reduce_tensor(u, 1, TensorReduceKind::Min)->data),
            std::vector<std::uint8_t>(3, 255));
}

TEST(Tensor, ElementwiseScalar) {
  const Tensor i = mk({3}, std::vector<std::int32_t>{5, -5, 0});
  auto d = elementwise_scalar(i, TensorElementwiseOp::Div, 0.0);
  EXPECT_EQ(std::get<std::vector<std::int32_t>>(d.data), (std::vector<std::int32_t>{2147483647, -2147483647 - 1, 0}));
  EXPECT_EQ(d.shape, i.shape);
  const Tensor f = mk({2}, std::vector<float>{1.5f, 2.0f});
  EXPECT_EQ(std::get<std::vector<float>>(elementwise_scalar(f, TensorElementwiseOp::Mul, 2).data),
            (std::vector<float>{3.0f, 4.0f}));
  EXPECT_EQ(std::get<std::vector<float>>(elementwise_scalar(f, TensorElementwiseOp::Sub, 1).data),
            (std::vector<float>{0.5f, 1.0f}));
  const std::int64_t big = (1ll << 53) + 1;
  const Tensor l = mk({1}, std::vector<std::int64_t>{big});
  EXPECT_EQ(std::get<std::vector<std::int64_t>>(elementwise_scalar(l, TensorElementwiseOp::Add, 0).data)[0],
            1ll << 53);
}

TEST(Tensor, CanonicalBytesAndInterning) {
  const Tensor t = mk({2}, std::vector<std::uint8_t>{7, 9});
  EXPECT_EQ(tensor_bytes(t), (std::vector<std::uint8_t>{4, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 7, 9}));
  TensorStore store;
  // FNV-1a-128 of the canonical bytes above.
  const std::string k1 = intern_tensor(store, t);
  EXPECT_EQ(k1, "dc2810fab5eeef77ba6eb03ebc67cc0c");
  EXPECT_EQ(intern_tensor(store, t), k1);
  EXPECT_EQ(store.entries.size(), 1u);
  const Tensor t2 = mk({2}, std::vector<std::int32_t>{7, 9});
  EXPECT_NE(intern_tensor(store, t2), k1);
  EXPECT_EQ(store.entries.size(), 2u);
  EXPECT_EQ(store.entries.at(k1), tensor_bytes(t));
}

TEST(Tensor, ReduceOfEmptyAxisBoundsResultSize) {
  auto t = make_tensor({1ull << 40, 0}, std::vector<float>{});
  ASSERT_TRUE(t.ok());
  auto r = reduce_tensor(*t, 1, TensorReduceKind::Sum);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "tensor result too large");
}
