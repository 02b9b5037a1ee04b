// OTLP trace documents, trace search parameters and the trace replies.
#include <gtest/gtest.h>

#include "server/traces/otlp_traces.hpp"

namespace {
using namespace ov::server::traces;
using ov::codec::Json;

Json parse(std::string_view t) { return *ov::codec::parse_json_text(t); }

std::string resource(const std::string& service_attrs, const std::string& spans) {
  return R"({"resource":{"attributes":[)" + service_attrs + R"(]},"scopeSpans":[{"spans":[)" + spans + "]}]}";
}

TEST(OtlpTraces, DocumentShapes) {
  const struct {
    std::string body;
    std::vector<std::string> services;
  } cases[] = {
      {"{}", {}},
      {"[1]", {}},
      {R"({"resourceSpans":{}})", {}},
      {R"({"resourceSpans":[)" + resource(R"({"key":"service.name","value":{"stringValue":""}})", "{},{}") + "]}",
       {"unknown", "unknown"}},
      {R"({"resourceSpans":[)" + resource(R"({"key":"service.name","value":{"intValue":"42"}})", "7") + "]}", {"42"}},
      {R"({"resourceSpans":[)" + resource(R"({"key":"service.name","value":{}})", "{}") + "]}", {"{}"}},
      {R"({"resourceSpans":[)" +
           resource(R"({"key":"service.name"},{"key":"service.name","value":{"stringValue":"api"}})", "{}") +
           R"(,{"scopeSpans":[5,{"spans":3},{"spans":[{}]}]}]})",
       {"api", "unknown"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = parse_otlp_traces(c.body);
    ASSERT_TRUE(r.ok()) << r.message();
    std::vector<std::string> services;
    for (const auto& s : *r) services.push_back(s.service);
    EXPECT_EQ(services, c.services);
  }
  for (const char* bad : {"{", "{} {}", ""}) {
    auto r = parse_otlp_traces(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_TRUE(r.message().starts_with("parse OTLP trace JSON: ")) << r.message();
  }
}

ov::tsdb::Span one_span(const std::string& span) {
  auto r = parse_otlp_traces(R"({"resourceSpans":[{"scopeSpans":[{"spans":[)" + span + "]}]}]}");
  EXPECT_TRUE(r.ok() && r->size() == 1) << span;
  return r.ok() && r->size() == 1 ? r->front() : ov::tsdb::Span{};
}

TEST(OtlpTraces, SpanFields) {
  auto s = one_span(R"({"traceId":"t1","spanId":"s1","parentSpanId":"p","name":"GET /","startTimeUnixNano":"100",)"
                    R"("endTimeUnixNano":250,"attributes":[{"key":"k","value":{"intValue":"1"}},)"
                    R"({"key":"k","value":{"boolValue":true}},{"key":5,"value":1},{"key":"x"}],)"
                    R"("events":[{"timeUnixNano":"120","name":"e","attributes":[{"key":"a","value":"b"}]},3],"kind":2})");
  EXPECT_EQ(s.trace_id, "t1");
  EXPECT_EQ(s.span_id, "s1");
  EXPECT_EQ(s.parent_span_id, "p");
  EXPECT_EQ(s.operation, "GET /");
  EXPECT_EQ(s.start_time, 100);
  EXPECT_EQ(s.duration, 150);
  EXPECT_EQ(s.attributes, (std::map<std::string, std::string>{{"k", "true"}}));
  ASSERT_EQ(s.events.size(), 2u);
  EXPECT_EQ(s.events[0], (ov::tsdb::SpanEvent{120, "e", {{"a", "b"}}}));
  EXPECT_EQ(s.events[1], ov::tsdb::SpanEvent{});

  const struct {
    const char* fields;
    std::int64_t start, duration;
  } times[] = {
      {R"("startTimeUnixNano":"5","endTimeUnixNano":"3")", 5, 0},
      {R"("startTimeUnixNano":1e3)", 0, 0},
      {R"("startTimeUnixNano":"+7","endTimeUnixNano":"-x")", 7, 0},
      {R"("startTimeUnixNano":-9223372036854775807,"endTimeUnixNano":9223372036854775807)", -9223372036854775807,
       INT64_MAX},
      {R"("startTimeUnixNano":18446744073709551615)", 0, 0},
  };
  for (const auto& c : times) {
    SCOPED_TRACE(c.fields);
    auto t = one_span(std::string("{") + c.fields + "}");
    EXPECT_EQ(t.start_time, c.start);
    EXPECT_EQ(t.duration, c.duration);
  }

  const struct {
    const char* status;
    const char* want;
  } statuses[] = {{R"({"code":2})", "ERROR"}, {R"({"code":"STATUS_CODE_ERROR"})", "ERROR"}, {R"({"code":1})", "OK"},
                  {R"({"code":"STATUS_CODE_OK"})", "OK"}, {R"({"code":0})", ""}, {R"({"code":"STATUS_CODE_UNSET"})", ""},
                  {R"({"code":"2"})", ""}, {R"({"code":"OK_BUT_ERROR"})", "ERROR"}, {R"({"message":"x"})", ""},
                  {R"("ERROR")", ""}, {R"({"code":1.0})", ""}};
  for (const auto& c : statuses) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(one_span(std::string(R"({"status":)") + c.status + "}").status, c.want);
  }
}

TEST(TraceQueries, Durations) {
  const struct {
    const char* text;
    std::optional<std::int64_t> ns;
  } cases[] = {{"1.5s", 1'500'000'000}, {"250ms", 250'000'000}, {"2m", 120'000'000'000}, {"1h", 3'600'000'000'000},
               {"750", 750}, {"5d", std::nullopt}, {"1.5MS", std::nullopt}, {" 10us ", 10'000},
               {"3\xc2\xb5s", 3'000}, {"7ns", 7}, {"ms", std::nullopt}, {"1e30s", INT64_MAX}, {"-1e30s", INT64_MIN},
               {"-2s", -2'000'000'000}, {"nan", 0}, {"", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_duration_ns(c.text), c.ns);
  }
}

TEST(TraceQueries, FromParams) {
  using Tags = std::vector<std::pair<std::string, std::string>>;
  auto q = trace_query_from_params("service=api&service=&operation=GET+%2F&tag=region:eu&tags=region=eu&tag=error&"
                                   "tag=a:b=c&start=-5&end=x&end=9&limit=-1&minDuration=2&minDuration=1.5ms&"
                                   "maxDuration=9&maxDuration=abc");
  EXPECT_EQ(q.service, "api");
  EXPECT_EQ(q.operation, "GET /");
  EXPECT_EQ(q.tags, (Tags{{"region", "eu"}, {"region", "eu"}, {"a", "b=c"}}));
  EXPECT_EQ(q.start, -5);
  EXPECT_EQ(q.end, 9);
  EXPECT_EQ(q.limit, 0u);
  EXPECT_EQ(q.min_duration, 1'500'000);
  EXPECT_EQ(q.max_duration, std::nullopt);
  EXPECT_EQ(trace_query_from_params("limit=500&min_duration=1500").limit, 500u);
  EXPECT_EQ(trace_query_from_params("min_duration=1500").min_duration, 1500);
}

TEST(TraceQueries, FromJson) {
  auto q = trace_query_from_json(parse(R"({"tags":{"b":200,"a":"x"},"service":"","operation":"op",)"
                                       R"("minDuration":"abc","min_duration":1000,"maxDuration":"2s",)"
                                       R"("from":-3,"to":1.5,"limit":"5"})"));
  EXPECT_EQ(q.tags, (std::vector<std::pair<std::string, std::string>>{{"a", "x"}, {"b", "200"}}));
  EXPECT_EQ(q.service, std::nullopt);
  EXPECT_EQ(q.operation, "op");
  EXPECT_EQ(q.min_duration, 1000);
  EXPECT_EQ(q.max_duration, 2'000'000'000);
  EXPECT_EQ(q.start, -3);
  EXPECT_EQ(q.end, INT64_MAX);
  EXPECT_EQ(q.limit, 0u);
  EXPECT_EQ(trace_query_from_json(parse("[1]")).start, INT64_MIN);
  EXPECT_EQ(trace_query_from_json(parse(R"({"start":7,"from":1,"limit":3})")).start, 7);
}

TEST(TraceReplies, TreeDependenciesAndMemberOrder) {
  auto spans = parse_otlp_traces(
      R"({"resourceSpans":[)" +
      resource(R"({"key":"service.name","value":{"stringValue":"web"}})",
               R"({"traceId":"t","spanId":"a","name":"root","startTimeUnixNano":10,"endTimeUnixNano":50},)"
               R"({"traceId":"t","spanId":"c","parentSpanId":"a","name":"late","startTimeUnixNano":30,"endTimeUnixNano":40})") +
      "," +
      resource(R"({"key":"service.name","value":{"stringValue":"db"}})",
               R"({"traceId":"t","spanId":"b","parentSpanId":"a","name":"q","startTimeUnixNano":20,"endTimeUnixNano":60,)"
               R"("status":{"code":2},"attributes":[{"key":"k","value":{"stringValue":"v"}}]},)"
               R"({"traceId":"t","spanId":"d","parentSpanId":"gone","name":"orphan","startTimeUnixNano":5})") +
      "]}");
  ASSERT_TRUE(spans.ok());
  ov::tsdb::SpanStore store;
  store.insert_spans(*spans);
  auto view = store.trace_view("t");
  ASSERT_TRUE(view);
  EXPECT_EQ(trace_reply_json(*view),
            R"({"data":[{"duration":55,"services":["db","web"],"spanCount":4,"spans":[)"
            R"({"children":[],"duration":0,"events":[],"operationName":"orphan","parentSpanID":"gone","service":"db",)"
            R"("spanID":"d","startTime":5,"status":"","tags":{},"traceID":"t"},)"
            R"({"children":[{"children":[],"duration":40,"events":[],"operationName":"q","parentSpanID":"a",)"
            R"("service":"db","spanID":"b","startTime":20,"status":"ERROR","tags":{"k":"v"},"traceID":"t"},)"
            R"({"children":[],"duration":10,"events":[],"operationName":"late","parentSpanID":"a","service":"web",)"
            R"("spanID":"c","startTime":30,"status":"","tags":{},"traceID":"t"}],"duration":40,"events":[],)"
            R"("operationName":"root","parentSpanID":"","service":"web","spanID":"a","startTime":10,"status":"",)"
            R"("tags":{},"traceID":"t"}],"startTime":5,"traceID":"t"}]})");
  EXPECT_EQ(dependencies_reply_json(store.service_dependencies()),
            R"({"data":[{"callCount":1,"child":"db","parent":"web"}],"total":1})");
  EXPECT_EQ(dependencies_reply_json({}), R"({"data":[],"total":0})");
  EXPECT_EQ(traces_reply_json({}), R"({"data":[],"total":0})");
  EXPECT_EQ(traces_reply_json(store.find_traces({})).substr(0, 30), R"({"data":[{"duration":55,"servi)");
}

}  // namespace
