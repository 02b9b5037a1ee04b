#include "ov/jobs/record.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ov/util/hex.hpp"

namespace ov::jobs {
namespace {

// ---- building MessagePack by hand, so the tests state the bytes themselves

std::string H(std::string_view hex) {
  std::string clean;
  for (char c : hex)
    if (c != ' ') clean += c;
  auto b = ov::util::from_hex(clean);
  EXPECT_TRUE(b.has_value()) << hex;
  return b.value_or("");
}
std::string S(std::string_view s) {
  std::string out;
  if (s.size() <= 31) out += char(0xa0 + s.size());
  else out += H("d9") + char(s.size());
  return out + std::string(s);
}
using Entries = std::vector<std::pair<std::string, std::string>>;  // encoded key, value
std::string Map(const Entries& es) {
  std::string out(1, char(0x80 + es.size()));
  for (auto& [k, v] : es) out += k + v;
  return out;
}
std::string Arr(const std::vector<std::string>& vs) {
  std::string out(1, char(0x90 + vs.size()));
  for (auto& v : vs) out += v;
  return out;
}
std::string Hex(std::string_view b) { return ov::util::to_hex(b); }
std::string Hex(const ov::codec::Bytes& b) {
  return Hex(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

const std::string kTime = H("cf 00 00 01 8b cf e5 68 00");  // 1,700,000,000,000

// The worked example: every field as its own entry.
Entries example_entries() {
  return {
      {S("job_id"), S("job-1")},
      {S("input_snapshot"), Map({{S("graph"), S("g")}, {S("version"), H("03")}})},
      {S("policy"), Map({{S("tenant"), S("t")},
                         {S("actor"), S("a")},
                         {S("purpose"), S("p")},
                         {S("priority"), H("ff")},
                         {S("quota_cpu_ms"), H("c0")},
                         {S("deadline_unix_ms"), H("c0")}})},
      {S("algo"), Map({{S("family"), S("f")},
                       {S("algorithm"), S("x")},
                       {S("params_digest"), S("d")},
                       {S("code_version"), S("c")},
                       {S("env_version"), S("e")}})},
      {S("retry"), Map({{S("max_attempts"), H("01")}, {S("backoff_ms"), H("cd 03 e8")}, {S("attempts_made"), H("00")}})},
      {S("state"), S("Submitted")},
      {S("cancel_requested"), H("c2")},
      {S("created_at_ms"), kTime},
      {S("updated_at_ms"), kTime},
  };
}
std::string example_bytes() { return Map(example_entries()); }
// The example with the value of one top-level key replaced.
std::string with(std::string_view key, std::string value) {
  Entries es = example_entries();
  for (auto& e : es)
    if (e.first == S(key)) e.second = std::move(value);
  return Map(es);
}
// The example with the value of one key of a nested record replaced.
std::string with_nested(std::string_view outer, std::string_view inner, std::string value) {
  Entries es = example_entries();
  for (auto& e : es) {
    if (e.first != S(outer)) continue;
    // Rebuild the nested map: the example's nested maps hold only fixstr keys
    // and short values, so re-deriving them from the table is simplest.
    Entries nested;
    if (outer == "retry")
      nested = {{S("max_attempts"), H("01")}, {S("backoff_ms"), H("cd 03 e8")}, {S("attempts_made"), H("00")}};
    else if (outer == "input_snapshot")
      nested = {{S("graph"), S("g")}, {S("version"), H("03")}};
    else
      ADD_FAILURE() << "no nested table for " << outer;
    for (auto& n : nested)
      if (n.first == S(inner)) n.second = value;
    e.second = Map(nested);
  }
  return Map(es);
}

AnalyticsJob example_job() {
  AnalyticsJob j;
  j.job_id = "job-1";
  j.input_snapshot = {"g", 3};
  j.policy = {"t", "a", "p", -1, std::nullopt, std::nullopt};
  j.algo = {"f", "x", "d", "c", "e"};
  j.retry = {1, 1000, 0};
  j.state = JobState::make_Submitted();
  j.cancel_requested = false;
  j.created_at_ms = j.updated_at_ms = 1'700'000'000'000;
  return j;
}

std::string running_state_bytes() {
  return Map({{S("Running"),
               Map({{S("checkpoint"), Map({{S("progress"), H("cb 00 00 00 00 00 00 00 00")},
                                           {S("stage"), S("started")},
                                           {S("state_blob"), H("c0")},
                                           {S("updated_at_ms"), kTime}})}})}});
}

TEST(JobRecord, WorkedExampleEncodesToItsBytes) {
  auto bytes = encode_job_record(example_job());
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes->size(), 326u);
  EXPECT_EQ(Hex(*bytes), Hex(example_bytes()));
  auto back = decode_job_record(example_bytes());
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_EQ(*back, example_job());
}

TEST(JobRecord, StatesEncodeAsTheirStoredForm) {
  Checkpoint started{0.0, "started", std::nullopt, 1'700'000'000'000};
  struct Case {
    const char* name;
    JobState state;
    std::string bytes;
  } cases[] = {
      {"running", JobState::make_Running({started}), running_state_bytes()},
      {"failed without checkpoint", JobState::make_Failed({"boom", std::nullopt}),
       H("81") + S("Failed") + H("82") + S("reason") + S("boom") + S("checkpoint") + H("c0")},
      {"cancelled without checkpoint", JobState::make_Cancelled({std::nullopt}),
       H("81") + S("Cancelled") + H("81") + S("checkpoint") + H("c0")},
      {"succeeded", JobState::make_Succeeded({"r", {1.0, "s", std::vector<std::uint8_t>{}, 5}}),
       Map({{S("Succeeded"),
             Map({{S("result_ref"), S("r")},
                  {S("checkpoint"), Map({{S("progress"), H("cb 3f f0 00 00 00 00 00 00")},
                                         {S("stage"), S("s")},
                                         {S("state_blob"), H("90")},
                                         {S("updated_at_ms"), H("05")}})}})}})},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    AnalyticsJob j = example_job();
    j.state = c.state;
    auto bytes = encode_job_record(j);
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(Hex(*bytes), Hex(with("state", c.bytes)));
    auto back = decode_job_record(with("state", c.bytes));
    ASSERT_TRUE(back.ok()) << back.error().display();
    EXPECT_EQ(*back, j);
  }
}

TEST(JobRecord, NumberAndBlobForms) {
  struct Case {
    const char* name;
    std::function<void(AnalyticsJob&)> change;
    std::string key;  // top-level key whose value is checked
    std::string value;
  } cases[] = {
      {"priority -33", [](AnalyticsJob& j) { j.policy.priority = -33; }, "policy",
       Map({{S("tenant"), S("t")}, {S("actor"), S("a")}, {S("purpose"), S("p")}, {S("priority"), H("d0 df")},
            {S("quota_cpu_ms"), H("c0")}, {S("deadline_unix_ms"), H("c0")}})},
      {"priority 200 and a quota and deadline",
       [](AnalyticsJob& j) {
         j.policy.priority = 200;
         j.policy.quota_cpu_ms = 70000;
         j.policy.deadline_unix_ms = -40000;
       },
       "policy",
       Map({{S("tenant"), S("t")}, {S("actor"), S("a")}, {S("purpose"), S("p")}, {S("priority"), H("cc c8")},
            {S("quota_cpu_ms"), H("ce 00 01 11 70")}, {S("deadline_unix_ms"), H("d2 ff ff 63 c0")}})},
      {"state blob 01 ff and progress 0.5",
       [](AnalyticsJob& j) { j.state = JobState::make_Running({{0.5, "", std::vector<std::uint8_t>{1, 0xff}, 0}}); },
       "state",
       Map({{S("Running"), Map({{S("checkpoint"), Map({{S("progress"), H("cb 3f e0 00 00 00 00 00 00")},
                                                        {S("stage"), S("")},
                                                        {S("state_blob"), H("92 01 cc ff")},
                                                        {S("updated_at_ms"), H("00")}})}})}})},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    AnalyticsJob j = example_job();
    c.change(j);
    auto bytes = encode_job_record(j);
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(Hex(*bytes), Hex(with(c.key, c.value)));
    auto back = decode_job_record(with(c.key, c.value));
    ASSERT_TRUE(back.ok()) << back.error().display();
    EXPECT_EQ(*back, j);
  }
}

// One stored value and what reading it gives: an error text, or the example
// job changed by `expect`.
struct ReadCase {
  std::string name;
  std::string bytes;
  std::string error;  // empty: the read succeeds
  std::function<void(AnalyticsJob&)> expect = [](AnalyticsJob&) {};
};

void run(const std::vector<ReadCase>& cases) {
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode_job_record(c.bytes);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().kind, JobStoreError::Kind::Codec);
      EXPECT_EQ(got.error().text, c.error);
      EXPECT_EQ(got.error().display(), "jobs codec error: " + c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().display();
    AnalyticsJob want = example_job();
    c.expect(want);
    EXPECT_EQ(*got, want);
  }
}

TEST(JobRecordReader, KeysAndShapesOfTheJob) {
  const Entries entries = example_entries();
  Entries reversed(entries.rbegin(), entries.rend());
  Entries note = example_entries();
  note.insert(note.begin() + 2, {S("note"), Map({{S("x"), Arr({H("01"), Map({})})}})});
  Entries by_index = example_entries();
  by_index[5].first = H("05");
  Entries index_nine = example_entries();
  index_nine.push_back({H("09"), H("c3")});
  Entries int8_key = example_entries();
  int8_key[0].first = H("d0 00");
  Entries bin_key = example_entries();
  bin_key[0].first = H("c4 06") + "job_id";
  Entries no_policy_retry = example_entries();
  no_policy_retry.erase(no_policy_retry.begin() + 4);
  no_policy_retry.erase(no_policy_retry.begin() + 2);
  Entries state_twice = example_entries();
  state_twice.push_back({S("state"), H("c1")});  // never read: the key fails first
  std::vector<std::string> values;
  for (auto& e : example_entries()) values.push_back(e.second);
  std::vector<std::string> eight(values.begin(), values.end() - 1);
  std::vector<std::string> ten = values;
  ten.push_back(H("c0"));

  run({
      {"reversed key order", Map(reversed), ""},
      {"unknown key with a nested map is skipped", Map(note), ""},
      {"key 5 selects state", Map(by_index), ""},
      {"key 9 is skipped", Map(index_nine), ""},
      {"bin key names a field", Map(bin_key), ""},
      {"int 8 key", Map(int8_key), "invalid type: integer `0`, expected field identifier"},
      {"missing policy and retry", Map(no_policy_retry), "missing field `policy`"},
      {"state twice", Map(state_twice), "duplicate field `state`"},
      {"array of 9", Arr(values), ""},
      {"array of 8", Arr(eight), "invalid length 8, expected struct AnalyticsJob with 9 elements"},
      {"array of 10", Arr(ten), "array had incorrect length, expected 9"},
      {"bin where the job is expected", H("c4 01 05"), "invalid type: integer `5`, expected a string"},
      {"string where the job is expected", S("x"), "invalid type: string \"x\", expected struct AnalyticsJob"},
      {"trailing bytes are ignored", example_bytes() + H("c1 c1"), ""},
      {"empty value", "", "IO error while reading marker: failed to fill whole buffer"},
      {"cut inside a key", example_bytes().substr(0, 4), "IO error while reading data: unexpected end of file"},
      {"cut after a whole key", example_bytes().substr(0, 8), "IO error while reading marker: failed to fill whole buffer"},
      {"cut inside a number", example_bytes().substr(0, example_bytes().size() - 3),
       "IO error while reading data: failed to fill whole buffer"},
      {"reserved marker", Map({{S("job_id"), H("c1")}}), "wrong msgpack marker Reserved"},
  });
}

TEST(JobRecordReader, FieldValues) {
  run({
      {"policy without quota and deadline keys",
       with("policy", Map({{S("tenant"), S("t")}, {S("actor"), S("a")}, {S("purpose"), S("p")}, {S("priority"), H("ff")}})),
       ""},
      {"policy without priority",
       with("policy", Map({{S("tenant"), S("t")}, {S("actor"), S("a")}, {S("purpose"), S("p")}})),
       "missing field `priority`"},
      {"retry as a map", with("retry", Map({{S("max_attempts"), H("03")}, {S("backoff_ms"), H("cd 01 f4")}, {S("attempts_made"), H("00")}})), "",
       [](AnalyticsJob& j) { j.retry = {3, 500, 0}; }},
      {"retry as an array", with("retry", Arr({H("03"), H("cd 01 f4"), H("00")})), "",
       [](AnalyticsJob& j) { j.retry = {3, 500, 0}; }},
      {"retry keyed by index", with("retry", Map({{H("00"), H("03")}, {H("01"), H("cd 01 f4")}, {H("02"), H("00")}})), "",
       [](AnalyticsJob& j) { j.retry = {3, 500, 0}; }},
      {"retry as bin", with("retry", H("c4 03 03 64 00")), "", [](AnalyticsJob& j) { j.retry = {3, 100, 0}; }},
      {"retry as a short bin", with("retry", H("c4 02 03 64")),
       "invalid length 2, expected struct RetryPolicy with 3 elements"},
      {"max_attempts over u32", with_nested("retry", "max_attempts", H("cf 00 00 00 01 00 00 00 00")),
       "invalid value: integer `4294967296`, expected u32"},
      {"max_attempts as int 16", with_nested("retry", "max_attempts", H("d1 00 07")), "",
       [](AnalyticsJob& j) { j.retry.max_attempts = 7; }},
      {"max_attempts as a string", with_nested("retry", "max_attempts", S("3")), "wrong msgpack marker FixStr(1)"},
      {"max_attempts nil", with_nested("retry", "max_attempts", H("c0")), "invalid type: unit value, expected u32"},
      {"backoff_ms -1", with_nested("retry", "backoff_ms", H("ff")), "invalid value: integer `-1`, expected u64"},
      {"backoff_ms 1.5", with_nested("retry", "backoff_ms", H("cb 3f f8 00 00 00 00 00 00")),
       "invalid type: floating point `1.5`, expected u64"},
      {"priority over i32", with("policy", Map({{S("tenant"), S("t")}, {S("actor"), S("a")}, {S("purpose"), S("p")},
                                                {S("priority"), H("ce 80 00 00 00")}})),
       "invalid value: integer `2147483648`, expected i32"},
      {"graph as bin", with_nested("input_snapshot", "graph", H("c4 01") + "g"), ""},
      {"graph as bin ff", with_nested("input_snapshot", "graph", H("c4 01 ff")),
       "invalid value: byte array, expected a string"},
      {"graph as string ff", with_nested("input_snapshot", "graph", H("a1 ff")),
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"graph as an integer", with_nested("input_snapshot", "graph", H("07")),
       "invalid type: integer `7`, expected a string"},
      {"cancel_requested nil", with("cancel_requested", H("c0")), "invalid type: unit value, expected a boolean"},
      {"cancel_requested 1", with("cancel_requested", H("01")), "invalid type: integer `1`, expected a boolean"},
      {"cancel_requested a string", with("cancel_requested", S("no")), "wrong msgpack marker FixStr(2)"},
      {"created_at_ms as a float", with("created_at_ms", H("ca 3f c0 00 00")),
       "invalid type: floating point `1.5`, expected i64"},
  });
}

// A Running state whose checkpoint is `cp`.
std::string running_with(std::string cp) { return Map({{S("Running"), Map({{S("checkpoint"), std::move(cp)}})}}); }
std::string checkpoint_array(std::vector<std::string> vs) { return Arr(vs); }

TEST(JobRecordReader, States) {
  Checkpoint started{0.0, "started", std::nullopt, 1'700'000'000'000};
  auto is_running = [=](std::optional<std::vector<std::uint8_t>> blob) {
    return [=](AnalyticsJob& j) {
      Checkpoint c = started;
      c.state_blob = blob;
      j.state = JobState::make_Running({c});
    };
  };
  auto cp = [](std::string blob) {
    return Map({{S("progress"), H("00")}, {S("stage"), S("started")}, {S("state_blob"), std::move(blob)},
                {S("updated_at_ms"), kTime}});
  };
  const std::string zero = H("cb 00 00 00 00 00 00 00 00");
  const std::string expected_variants = "expected one of `Submitted`, `Running`, `Succeeded`, `Failed`, `Cancelled`";
  run({
      {"bare index 0", with("state", H("00")), ""},
      {"bare Running", with("state", S("Running")), "invalid type: unit variant, expected struct variant"},
      {"bare index 2", with("state", H("02")), "invalid type: unit variant, expected struct variant"},
      {"Submitted with nil", with("state", Map({{S("Submitted"), H("c0")}})), ""},
      {"Submitted with 0", with("state", Map({{S("Submitted"), H("00")}})), "wrong msgpack marker FixPos(0)"},
      {"two entries", with("state", Map({{S("Submitted"), H("c0")}, {S("Submitted"), H("c0")}})),
       "array had incorrect length, expected 1"},
      {"no entry", with("state", Map({})), "array had incorrect length, expected 1"},
      {"unknown variant", with("state", Map({{S("Paused"), H("c0")}})), "unknown variant `Paused`, " + expected_variants},
      {"lower-case name", with("state", Map({{S("running"), H("c0")}})), "unknown variant `running`, " + expected_variants},
      {"bin variant name", with("state", Map({{H("c4 02 41 ff"), H("c0")}})),
       "unknown variant `A\xEF\xBF\xBD`, " + expected_variants},
      {"invalid UTF-8 name", with("state", Map({{H("a2 41 ff"), H("c0")}})),
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"index 7", with("state", Map({{H("07"), H("c0")}})), "invalid value: integer `7`, expected variant index 0 <= i < 5"},
      {"nil variant key", with("state", Map({{H("c0"), H("c0")}})), "invalid type: unit value, expected variant identifier"},
      {"signed variant key", with("state", Map({{H("d0 01"), H("c0")}})), "invalid type: integer `1`, expected variant identifier"},
      {"running by index", with("state", Map({{H("01"), Map({{S("checkpoint"), cp(H("c0"))}})}})), "",
       is_running(std::nullopt)},
      {"running with a bin blob", with("state", running_with(cp(H("c4 02 01 ff")))), "",
       is_running(std::vector<std::uint8_t>{1, 0xff})},
      {"blob element over 255", with("state", running_with(cp(H("91 cd 01 00")))),
       "invalid value: integer `256`, expected u8"},
      {"blob element a string", with("state", running_with(cp(H("91 a1 78")))), "wrong msgpack marker FixStr(1)"},
      {"blob a string", with("state", running_with(cp(S("x")))), "invalid type: string \"x\", expected a sequence"},
      {"succeeded content a string", with("state", Map({{S("Succeeded"), S("x")}})),
       "invalid type: string \"x\", expected struct variant JobState::Succeeded"},
      {"succeeded empty", with("state", Map({{S("Succeeded"), Map({})}})), "missing field `result_ref`"},
      {"succeeded keyed by index", with("state", Map({{S("Succeeded"), Map({{H("00"), S("r")}, {H("01"), cp(H("c0"))}})}})),
       "", [=](AnalyticsJob& j) { j.state = JobState::make_Succeeded({"r", started}); }},
      {"failed with reason only", with("state", Map({{S("Failed"), Map({{S("reason"), S("x")}})}})), "",
       [](AnalyticsJob& j) { j.state = JobState::make_Failed({"x", std::nullopt}); }},
      {"failed array of 1", with("state", Map({{S("Failed"), Arr({S("x")})}})),
       "invalid length 1, expected struct variant JobState::Failed with 2 elements"},
      {"failed array of 2", with("state", Map({{S("Failed"), Arr({S("x"), H("c0")})}})), "",
       [](AnalyticsJob& j) { j.state = JobState::make_Failed({"x", std::nullopt}); }},
      {"failed array of 3", with("state", Map({{S("Failed"), Arr({S("x"), H("c0"), H("01")})}})),
       "array had incorrect length, expected 2"},
      {"cancelled with an unknown key", with("state", Map({{S("Cancelled"), Map({{S("note"), H("01")}})}})), "",
       [](AnalyticsJob& j) { j.state = JobState::make_Cancelled({std::nullopt}); }},
      {"checkpoint array of 2", with("state", running_with(checkpoint_array({zero, S("s")}))),
       "invalid length 3, expected struct Checkpoint with 4 elements"},
      {"checkpoint array of 3", with("state", running_with(checkpoint_array({zero, S("s"), H("c0")}))),
       "invalid length 3, expected struct Checkpoint with 4 elements"},
      {"checkpoint array of 5", with("state", running_with(checkpoint_array({zero, S("s"), H("c0"), H("00"), H("00")}))),
       "array had incorrect length, expected 4"},
      {"progress nil", with("state", running_with(Map({{S("progress"), H("c0")}}))), "invalid type: unit value, expected f64"},
      {"progress a string", with("state", running_with(Map({{S("progress"), S("x")}}))), "wrong msgpack marker FixStr(1)"},
  });
}

TEST(JobRecordReader, NestingLimit) {
  auto nested = [](int depth) {
    std::string v(std::size_t(depth), char(0x91));
    return v + H("c0");
  };
  Entries deep = example_entries();
  deep.push_back({S("note"), nested(1023)});
  Entries shallow = example_entries();
  shallow.push_back({S("note"), nested(1022)});
  run({
      {"1,023 nested arrays", Map(deep), "depth limit exceeded"},
      {"1,022 nested arrays", Map(shallow), ""},
  });
}

TEST(JobRecordReader, LargeBlobCountReservesBoundedMemory) {
  // An array announcing 2^32-1 elements and holding one: the reader must not
  // reserve for the announced count; it fails when the bytes run out.
  std::string cp = Map({{S("progress"), H("00")}, {S("stage"), S("s")}, {S("state_blob"), H("dd ff ff ff ff 01")}});
  Entries es = example_entries();
  std::rotate(es.begin() + 5, es.begin() + 6, es.end());  // state last, so the input ends inside the blob
  es.back().second = running_with(cp);
  auto got = decode_job_record(Map(es));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text, "IO error while reading marker: failed to fill whole buffer");
}

}  // namespace
}  // namespace ov::jobs
