// Column batches through the Arrow IPC file format: our reader, an
// independent reader (apache-arrow for JavaScript), and damaged files.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>

#include "ov/query/arrow_ipc.hpp"
#include "ov/query/sql/result.hpp"
#include "ov/util/testing/temp_dir.hpp"

namespace ov::query {
namespace {

// One batch with every type, nulls in each nullable column.
RecordBatch all_types(std::int64_t rows) {
  const DataType vec = DataType::list(DataType::of(TypeId::Float32));
  auto schema = std::make_shared<Schema>(Schema{{{"b", DataType::of(TypeId::Boolean), true},
                                                 {"i32", DataType::of(TypeId::Int32), false},
                                                 {"i64", DataType::of(TypeId::Int64), true},
                                                 {"f32", DataType::of(TypeId::Float32), true},
                                                 {"f64", DataType::of(TypeId::Float64), true},
                                                 {"s", DataType::of(TypeId::Utf8), true},
                                                 {"bin", DataType::of(TypeId::Binary), true},
                                                 {"v", vec, true},
                                                 {"ts", DataType::of(TypeId::Timestamp), true},
                                                 {"d", DataType::of(TypeId::Date32), true},
                                                 {"n", DataType::of(TypeId::Null), true}}});
  std::vector<ArrayBuilder> b;
  for (const auto& f : schema->fields) b.emplace_back(f.type);
  for (std::int64_t r = 0; r < rows; ++r) {
    const bool null = r % 3 == 2;
    if (null) b[0].append_null(); else b[0].append_bool(r % 2 == 0);
    b[1].append_int(std::int32_t(r) - 1);
    if (null) b[2].append_null(); else b[2].append_int(std::int64_t(1) << 40 | r);
    if (null) b[3].append_null(); else b[3].append_float(0.5 * double(r));
    if (null) b[4].append_null(); else b[4].append_float(-1.25 * double(r));
    if (null) b[5].append_null(); else b[5].append_bytes("s" + std::to_string(r) + "é");
    if (null) b[6].append_null(); else b[6].append_bytes(std::string(std::size_t(r % 4), char(r)));
    if (null) {
      b[7].append_null();
    } else {
      b[7].begin_list();
      for (std::int64_t k = 0; k < r % 3; ++k) b[7].item().append_float(double(k) + 0.25);
      b[7].end_list();
    }
    if (null) b[8].append_null(); else b[8].append_int(1706659201500000 + r);
    if (null) b[9].append_null(); else b[9].append_int(19753 + std::int32_t(r));
    b[10].append_null();
  }
  std::vector<ArrayRef> cols;
  for (auto& x : b) cols.push_back(x.finish().value());
  return make_record_batch(schema, std::move(cols), rows).value();
}

std::string file_of(const std::vector<RecordBatch>& batches) {
  std::string bytes;
  auto w = IpcFileWriter::start(batches[0].schema, [&](std::string_view s) -> Status {
             bytes.append(s);
             return {};
           }).value();
  for (const auto& b : batches) EXPECT_TRUE(w.write(b).ok());
  EXPECT_TRUE(w.finish().ok());
  return bytes;
}

std::string cells(const RecordBatch& b) {
  std::string s;
  for (std::int64_t r = 0; r < b.num_rows; ++r)
    for (const auto& c : b.columns) s += ov::types::to_json_text(sql::cell_to_json(*c, r).value(), false) + ";";
  return s;
}

TEST(ArrowIpc, RoundTripKeepsTypesValuesAndNulls) {
  const auto a = all_types(7), b = all_types(0), c = all_types(3);
  const std::string bytes = file_of({a, b, c});
  EXPECT_EQ(bytes.substr(0, 6), "ARROW1");
  EXPECT_EQ(bytes.substr(6, 58), std::string(58, '\0'));
  EXPECT_EQ(bytes.substr(bytes.size() - 6), "ARROW1");
  auto file = read_ipc_file(bytes);
  ASSERT_TRUE(file.ok()) << file.message();
  ASSERT_EQ(file->schema->fields.size(), a.schema->fields.size());
  for (std::size_t i = 0; i < a.schema->fields.size(); ++i) {
    const auto& x = file->schema->fields[i];
    const auto& y = a.schema->fields[i];
    EXPECT_EQ(x.name + ":" + x.type.to_string() + ":" + std::to_string(x.nullable), y.name + ":" + y.type.to_string() + ":" + std::to_string(y.nullable));
    EXPECT_TRUE(x == y) << x.name;
  }
  ASSERT_EQ(file->batches.size(), 3u);
  EXPECT_EQ(cells(file->batches[0]), cells(a));
  EXPECT_EQ(file->batches[1].num_rows, 0);
  EXPECT_EQ(cells(file->batches[2]), cells(c));
}

TEST(ArrowIpc, DamagedFilesAreRefusedWithoutReadingOutOfBounds) {
  const std::string good = file_of({all_types(5)});
  EXPECT_EQ(read_ipc_file("").message(), "invalid Arrow IPC file: missing ARROW1 magic");
  EXPECT_EQ(read_ipc_file(good.substr(0, good.size() - 1)).message(), "invalid Arrow IPC file: missing ARROW1 magic");
  std::string bad_len = good;
  bad_len[bad_len.size() - 10] = '\x7f';
  EXPECT_FALSE(read_ipc_file(bad_len).ok());
  // Every single-byte change, and random truncations, either read or fail.
  std::mt19937 rng(7);
  for (std::size_t i = 0; i < good.size(); ++i) {
    std::string m = good;
    m[i] = char(m[i] ^ (1 << (rng() % 8)));
    (void)read_ipc_file(m);
  }
  for (int k = 0; k < 200; ++k) (void)read_ipc_file(good.substr(0, rng() % good.size()) + "ARROW1");
}

TEST(ArrowIpc, AnIndependentReaderSeesTheSameTable) {
  ov::util::testing::TempDir dir("ov-query-ipc");
  const std::string path = (dir.path / "t.arrow").string();
  {
    std::ofstream out(path, std::ios::binary);
    out << file_of({all_types(4)});
  }
  const std::string cmd = std::string("node ") + OV_TEST_CLIENTS_DIR + "/arrow_read.mjs " + path + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string outp;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) outp.append(buf, n);
  ASSERT_EQ(::pclose(p), 0) << outp;
  EXPECT_EQ(outp,
            R"({"fields":["b:Bool:true","i32:Int32:false","i64:Int64:true","f32:Float32:true","f64:Float64:true",)"
            R"("s:Utf8:true","bin:Binary:true","v:List<Float32>:true","ts:Timestamp<MICROSECOND>:true",)"
            R"("d:Date32<DAY>:true","n:Null:true"],"rows":[)"
            // Timestamps and dates come back as milliseconds since the epoch.
            R"([true,-1,"1099511627776",0,0,"s0é",[],[],1706659201500,1706659200000,null],)"
            R"([false,0,"1099511627777",0.5,-1.25,"s1é",[1],[0.25],1706659201500.001,1706745600000,null],)"
            R"([null,1,null,null,null,null,null,null,null,null,null],)"
            R"([false,2,"1099511627779",1.5,-3.75,"s3é",[3,3,3],[],1706659201500.003,1706918400000,null]]})");
}

}  // namespace
}  // namespace ov::query
