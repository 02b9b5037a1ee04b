// Log records, the ingestion body formats and the search request and reply
// shapes of the observability store.
#include <gtest/gtest.h>

#include "server/obs/ingest_formats.hpp"
#include "server/obs/log_record.hpp"
#include "server/obs/search_request.hpp"

namespace {
using namespace ov::server::obs;
using ov::codec::Json;
using Attrs = std::map<std::string, std::string>;

Json parse(std::string_view text) {
  auto j = ov::codec::parse_json_text(text);
  EXPECT_TRUE(j.ok()) << text;
  return j.ok() ? *j : Json();
}

LogRecord norm(std::string_view text) { return normalize_log_record(parse(text), "dflt"); }

TEST(LogRecordNormalise, Timestamps) {
  const struct {
    const char* entry;
    std::int64_t ns;
  } cases[] = {
      {R"({"timeUnixNano":"17"})", 17},
      {R"({"timeUnixNano":17})", 17},
      {R"({"timeUnixNano":"+5"})", 5},
      {R"({"timeUnixNano":"-5"})", -5},
      {R"({"timeUnixNano":"0"})", 0},
      {R"({"timeUnixNano":"abc","observedTimeUnixNano":"7"})", 7},
      {R"({"timeUnixNano":"+-5","observedTimeUnixNano":"8"})", 8},
      {R"({"timeUnixNano":1.5e18,"timestamp":1})", 1'000'000},
      {R"({"timeUnixNano":18446744073709551615,"time":2})", 2'000'000},
      {R"({"timestamp":1700})", 1'700'000'000},
      {R"({"time":1.5})", 1'500'000},
      {R"({"time":1e13})", INT64_MAX},
      {R"({"time":-1e13})", INT64_MIN},
      {R"({"_timestamp":9223372036854775807})", INT64_MAX},
      {R"({"_timestamp":-9223372036854775807})", INT64_MIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(norm(c.entry).timestamp_ns, c.ns);
  }
}

TEST(LogRecordNormalise, NonObjectsAndUnusableTimesTakeTheClock) {
  for (const char* entry : {"{}", R"("text")", "5", "[1]", "null", R"({"@timestamp":"2024-01-01T00:00:00Z"})",
                            R"({"timeUnixNano":""})", R"({"timeUnixNano":"-"})"}) {
    SCOPED_TRACE(entry);
    auto before = wall_clock_ns();
    auto r = norm(entry);
    EXPECT_GE(r.timestamp_ns, before);
    EXPECT_EQ(r.stream, "dflt");
    EXPECT_TRUE(r.severity.empty() && r.message.empty() && r.attributes.empty());
  }
}

TEST(LogRecordNormalise, StreamSeverityMessage) {
  const struct {
    const char* entry;
    const char *stream, *severity, *message;
  } cases[] = {
      {R"({"stream":"","_stream":"web"})", "web", "", ""},
      {R"({"stream":5})", "dflt", "", ""},
      {R"({"severity":9,"level":"warn"})", "dflt", "warn", ""},
      {R"({"severityText":"","level":"warn"})", "dflt", "", ""},
      {R"({"body":{"stringValue":"x"},"message":"y"})", "dflt", "", "x"},
      {R"({"body":{"intValue":"3"},"message":"y"})", "dflt", "", "y"},
      {R"({"body":3})", "dflt", "", ""},
      {R"({"body":"b","msg":"m"})", "dflt", "", "b"},
      {R"({"msg":"","log":"l"})", "dflt", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    auto r = norm(c.entry);
    EXPECT_EQ(r.stream, c.stream);
    EXPECT_EQ(r.severity, c.severity);
    EXPECT_EQ(r.message, c.message);
    EXPECT_TRUE(r.attributes.empty());
  }
}

TEST(LogRecordNormalise, Attributes) {
  const struct {
    const char* entry;
    Attrs attrs;
  } cases[] = {
      {R"({"a":null,"b":true,"c":1.0,"d":[1,"x"],"e":{"z":1,"a":2}})",
       {{"a", ""}, {"b", "true"}, {"c", "1.0"}, {"d", R"([1,"x"])"}, {"e", R"({"a":2,"z":1})"}}},
      {R"({"host":"one","attributes":[{"key":"host","value":{"stringValue":"two"}},)"
       R"({"key":"n","value":{"intValue":"42"}},{"key":"x"},{"value":{"stringValue":"v"}},7]})",
       {{"host", "two"}, {"n", "42"}}},
      {R"({"attributes":{"k":"v"}})", {}},
      {R"({"attributes":[{"key":"a","value":{"doubleValue":2.5}},{"key":"b","value":{"boolValue":false}},)"
       R"({"key":"c","value":{}},{"key":"d","value":3},{"key":"a","value":{"intValue":1}}]})",
       {{"a", "1"}, {"b", "false"}, {"c", "{}"}, {"d", "3"}}},
      {R"({"severityNumber":9,"traceId":"ab","timestamp":"soon","body":[1]})", {{"severityNumber", "9"}, {"traceId", "ab"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(norm(c.entry).attributes, c.attrs);
  }
}

std::vector<std::pair<std::string, std::string>> streams_and_messages(const std::vector<LogRecord>& rs) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& r : rs) out.emplace_back(r.stream, r.message);
  return out;
}
using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(LogIngestFormats, Otlp) {
  auto svc = [](const char* value) {
    return std::string(R"({"resource":{"attributes":[{"key":"service.name","value":)") + value +
           R"(}]},"scopeLogs":[{"logRecords":[{"body":{"stringValue":"m"}}]}]})";
  };
  const struct {
    std::string body;
    Pairs records;
  } cases[] = {
      {"{}", {}},
      {R"({"resourceLogs":{}})", {}},
      {R"({"resourceLogs":[)" + svc(R"({"stringValue":"api"})") +
           R"(,{"scopeLogs":[{"logRecords":[{"body":"a"},{"body":"b"}]},5,{"logRecords":7}]}]})",
       {{"api", "m"}, {"dflt", "a"}, {"dflt", "b"}}},
      {R"({"resourceLogs":[)" + svc(R"({"intValue":7})") + "]}", {{"7", "m"}}},
      {R"({"resourceLogs":[)" + svc(R"({"stringValue":""})") + "]}", {{"dflt", "m"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = parse_otlp_logs(c.body, "dflt");
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(streams_and_messages(*r), c.records);
  }
  auto bad = parse_otlp_logs("{", "dflt");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.message().starts_with("parse OTLP JSON: ")) << bad.message();
}

TEST(LogIngestFormats, BulkAndLines) {
  const struct {
    bool bulk;
    const char* body;
    Pairs records;
  } cases[] = {
      {true, "{\"delete\":{}}\n{\"index\":{\"_index\":\"x\"}}\n{\"message\":\"m\"}\n", {{"x", "m"}}},
      {true, "{\"index\":{\"_index\":\"\"}}\r\n\r\n  \n{\"message\":\"m\"}", {{"dflt", "m"}}},
      {true, "not json\n{\"create\":{}}\n{\"msg\":\"a\",\"stream\":\"s\"}\n{\"index\":{}}\n{broken\n{}\n{\"index\":{}}",
       {{"s", "a"}}},
      {false, "{\"msg\":\"a\"}\r\n\r\n{\"msg\":\"b\"}\r\n{\"msg\":\"c\"}", {{"dflt", "a"}, {"dflt", "b"}, {"dflt", "c"}}},
      {false, "  [{\"msg\":\"a\"},{\"msg\":\"b\"}]", {{"dflt", "a"}, {"dflt", "b"}}},
      {false, "[{\"msg\":\"a\"}\n{\"msg\":\"b\"}", {{"dflt", "b"}}},
      {false, "[1]", {{"dflt", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = c.bulk ? parse_bulk_logs(c.body, "dflt") : parse_json_logs(c.body, "dflt");
    EXPECT_EQ(streams_and_messages(r), c.records);
  }
  EXPECT_EQ(bulk_ingest_reply(0), R"({"errors":false,"items":[],"took":0})");
  EXPECT_EQ(bulk_ingest_reply(1), R"({"errors":false,"items":[{"index":{"result":"created","status":201}}],"took":0})");
}

TEST(LogIngestFormats, PathsAndStreamParameter) {
  const struct {
    const char* path;
    std::optional<std::string> index;
  } paths[] = {{"/app/_doc/42", "app"}, {"//logs/_doc", "logs"}, {"/app/_doc/", "app"}, {"/api/logs/_doc", std::nullopt},
               {"/_doc", std::nullopt}, {"/app/_docs", std::nullopt}, {"//_doc/x", std::nullopt}};
  for (const auto& c : paths) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(doc_index_from_path(c.path), c.index);
  }
  EXPECT_EQ(default_stream_of("stream=a&stream=b"), "a");
  EXPECT_EQ(default_stream_of("stream=&stream=b"), "b");
  EXPECT_EQ(default_stream_of("stream=a%20b"), "a%20b");
  EXPECT_EQ(default_stream_of("x=1&stream"), "default");
}

TEST(LogSearchRequests, StreamsAndSql) {
  const struct {
    const char* path;
    std::optional<std::string> stream;
  } paths[] = {{"/logs/_search", "logs"}, {"/api/acme/web/_search", "web"}, {"/api/_search", std::nullopt},
               {"/_search", std::nullopt}, {"/api//web/_search", "web"}, {"/api/acme//_search", std::nullopt},
               {"/a/b/_search", std::nullopt}, {"//app/_search", "app"}};
  for (const auto& c : paths) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(search_stream_from_path(c.path), c.stream);
  }
  EXPECT_EQ(search_stream_from_body(parse(R"({"stream":"","_index":"x"})")), "x");
  EXPECT_EQ(search_stream_from_body(parse(R"({"stream":"web"})")), "web");
  EXPECT_EQ(search_sql_text(parse(R"({"sql":"SELECT 1"})")), "SELECT 1");
  EXPECT_EQ(search_sql_text(parse(R"({"sql":5,"query":{"sql":""}})")), "");
  EXPECT_EQ(search_sql_text(parse(R"({"sql":5,"query":"error"})")), std::nullopt);
}

TEST(LogSearchRequests, Fields) {
  auto req = [](const char* body) { return parse_log_search_request(parse(body), "s"); };
  auto all_defaults = req("{}");
  EXPECT_EQ(all_defaults.stream, "s");
  EXPECT_FALSE(all_defaults.query || all_defaults.severity);
  EXPECT_TRUE(all_defaults.filters.empty());
  EXPECT_EQ(all_defaults.limit, 100u);
  EXPECT_EQ(all_defaults.start_ns, INT64_MIN);
  EXPECT_EQ(all_defaults.end_ns, INT64_MAX);

  EXPECT_EQ(req(R"({"q":"  "})").query, std::nullopt);
  EXPECT_EQ(req(R"({"query":{"query_string":{"query":"error"}}})").query, "error");
  EXPECT_EQ(req(R"({"query":" disk ","q":"x"})").query, " disk ");
  EXPECT_EQ(req(R"({"severity":""})").severity, std::nullopt);
  EXPECT_EQ(req(R"({"size":0})").limit, 0u);
  EXPECT_EQ(req(R"({"size":-1})").limit, 100u);
  EXPECT_EQ(req(R"({"size":10.0})").limit, 100u);
  EXPECT_EQ(req(R"({"size":5000000})").limit, kMaxSearchSize);
  EXPECT_EQ(req(R"({"from":1,"start_time":"x","from_ts":2})").start_ns, 2);
  EXPECT_EQ(req(R"({"end_time":1.5})").end_ns, INT64_MAX);
  EXPECT_EQ(req(R"({"to":-3})").end_ns, -3);
  using P = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(req(R"({"filters":{"host":"a","code":500}})").filters, (P{{"code", "500"}, {"host", "a"}}));
}

TEST(LogSearchReplies, ExactTexts) {
  EXPECT_EQ(log_search_reply({}), R"({"hits":{"hits":[],"total":{"relation":"eq","value":0}},"timed_out":false,"took":0})");
  LogRecord r{5, "app", "info", "m", {}};
  EXPECT_EQ(log_search_reply({r}),
            R"({"hits":{"hits":[{"_index":"app","_score":1.0,"_source":{"_timestamp":5,"message":"m","severity":"info",)"
            R"("stream":"app"}}],"total":{"relation":"eq","value":1}},"timed_out":false,"took":0})");
  r.attributes = {{"message", "from attr"}, {"zz", "1"}};
  EXPECT_NE(log_search_reply({r}).find(R"("message":"from attr")"), std::string::npos);

  SqlSearchResult dup{{"a", "a"}, {{Json::uint(1), Json::uint(2)}}};
  EXPECT_EQ(sql_search_reply(dup), R"({"columns":["a","a"],"hits":[{"a":2}],"took":0,"total":1})");
  SqlSearchResult empty{{"n"}, {}};
  EXPECT_EQ(sql_search_reply(empty), R"({"columns":["n"],"hits":[],"took":0,"total":0})");
}

}  // namespace
