#include "ov/stream/telemetry.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <mutex>
#include <vector>

namespace ov::stream {
namespace {

struct Capture {
  std::mutex mu;
  std::string out, err;
  TelemetryOutputs outputs() {
    return {[this](std::string_view l) {
              std::lock_guard g(mu);
              out += l;
            },
            [this](std::string_view l) {
              std::lock_guard g(mu);
              err += l;
            }};
  }
};

std::chrono::system_clock::time_point fixed_time() {
  // 2026-03-01T09:30:05.123456Z
  return std::chrono::system_clock::time_point(std::chrono::seconds(1772357405)) + std::chrono::microseconds(123456);
}

TEST(StreamLogLine, LayoutWithoutColour) {
  struct Case {
    Level level;
    std::vector<SpanView> spans;
    std::string expected;
  };
  const Case cases[] = {
      {Level::Info, {}, "2026-03-01T09:30:05.123456Z  INFO hello k=v\n"},
      {Level::Warn, {{"outer", "a=1 b=\"x\""}, {"inner", ""}},
       "2026-03-01T09:30:05.123456Z  WARN outer{a=1 b=\"x\"}:inner: hello k=v\n"},
      {Level::Error, {{"only", ""}}, "2026-03-01T09:30:05.123456Z ERROR only: hello k=v\n"},
      {Level::Debug, {}, "2026-03-01T09:30:05.123456Z DEBUG hello k=v\n"},
      {Level::Trace, {}, "2026-03-01T09:30:05.123456Z TRACE hello k=v\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_log_line(fixed_time(), c.level, c.spans, "hello k=v", false), c.expected);
  EXPECT_EQ(format_rfc3339_micros(std::chrono::system_clock::time_point{}), "1970-01-01T00:00:00.000000Z");
}

TEST(StreamLogLine, ColourAddsEscapesAroundTheSameText) {
  std::string line = format_log_line(fixed_time(), Level::Info, {{"span", "f=1"}}, "msg", true);
  EXPECT_NE(line.find('\x1b'), std::string::npos);
  std::string stripped;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\x1b') {
      while (i < line.size() && line[i] != 'm') ++i;
      continue;
    }
    stripped.push_back(line[i]);
  }
  EXPECT_EQ(stripped, "2026-03-01T09:30:05.123456Z  INFO span{f=1}: msg\n");
}

TEST(StreamTelemetry, PlainConfigurationFiltersBelowInfoAndHidesTarget) {
  for (std::optional<std::string> endpoint : {std::optional<std::string>(), std::optional<std::string>(" \t\n ")}) {
    Capture cap;
    EXPECT_EQ(install_telemetry({endpoint, std::string("1")}, cap.outputs()), TelemetryMode::Plain);
    ov::log::info("orvane::test_target", "visible {}", 1);
    ov::log::debug("orvane::test_target", "hidden");
    log_event(Level::Trace, "t", "hidden too");
    log_event(Level::Error, "t", "with fields", {field("a", "b"), field_u64("n", 3)});
    EXPECT_EQ(cap.err, "");
    EXPECT_NE(cap.out.find(" INFO visible 1\n"), std::string::npos) << cap.out;
    EXPECT_NE(cap.out.find("ERROR with fields a=b n=3\n"), std::string::npos);
    EXPECT_EQ(cap.out.find("hidden"), std::string::npos);
    EXPECT_EQ(cap.out.find("test_target"), std::string::npos);
    EXPECT_EQ(cap.out.find('\x1b'), std::string::npos);
    EXPECT_FALSE(log_enabled(Level::Debug, "t"));
    EXPECT_TRUE(log_enabled(Level::Info, "t"));
  }
}

TEST(StreamTelemetry, NoColorOnlyWhenNonEmpty) {
  Capture with, without;
  install_telemetry({std::nullopt, std::string("")}, with.outputs());
  ov::log::info("t", "x");
  install_telemetry({std::nullopt, std::nullopt}, without.outputs());
  ov::log::info("t", "x");
  EXPECT_NE(with.out.find('\x1b'), std::string::npos);
  EXPECT_NE(without.out.find('\x1b'), std::string::npos);
}

TEST(StreamTelemetry, NestedSpansPrintOutermostFirst) {
  Capture cap;
  install_telemetry({std::nullopt, std::string("1")}, cap.outputs());
  {
    Span outer(Level::Info, "checkpoint", {field_u64("graphs", 2)});
    Span skipped(Level::Debug, "debug_span");
    EXPECT_FALSE(skipped.active());
    {
      Span inner(Level::Info, "graph", {field("name", "g1")});
      ov::log::info("t", "writing");
    }
    ov::log::info("t", "done");
  }
  ov::log::info("t", "after");
  EXPECT_NE(cap.out.find(" INFO checkpoint{graphs=2}:graph{name=g1}: writing\n"), std::string::npos) << cap.out;
  EXPECT_NE(cap.out.find(" INFO checkpoint{graphs=2}: done\n"), std::string::npos);
  EXPECT_NE(cap.out.find(" INFO after\n"), std::string::npos);
}

TEST(StreamTelemetry, ClassicFacadeGoesToTheSameOutput) {
  Capture cap;
  install_telemetry({std::nullopt, std::string("1")}, cap.outputs());
  spdlog::info("facade {}", 7);
  spdlog::debug("facade debug");
  EXPECT_NE(cap.out.find(" INFO facade 7\n"), std::string::npos) << cap.out;
  EXPECT_EQ(cap.out.find("facade debug"), std::string::npos);
}

TEST(StreamTelemetry, EndpointWithoutUsableExporterWarnsOnceAndFallsBack) {
  set_otlp_exporter_factory(nullptr);
  Capture cap;
  EXPECT_EQ(install_telemetry({std::string("http://collector:4317"), std::string("1")}, cap.outputs()),
            TelemetryMode::Plain);
  EXPECT_EQ(cap.err.rfind("warning: OTLP exporter init failed (", 0), 0u) << cap.err;
  EXPECT_NE(cap.err.find("); falling back to stdout-only tracing\n"), std::string::npos);
  EXPECT_EQ(std::count(cap.err.begin(), cap.err.end(), '\n'), 1);
  ov::log::info("t", "still logging");
  EXPECT_NE(cap.out.find("still logging"), std::string::npos);

  Capture cap2;
  set_otlp_exporter_factory([](const std::string&) -> ov::Result<std::shared_ptr<SpanExporter>> {
    return ov::Error("invalid URI");
  });
  install_telemetry({std::string("::bad::"), std::string("1")}, cap2.outputs());
  EXPECT_EQ(cap2.err, "warning: OTLP exporter init failed (invalid URI); falling back to stdout-only tracing\n");
  set_otlp_exporter_factory(nullptr);
}

struct RecordingExporter : SpanExporter {
  std::mutex mu;
  std::vector<SpanRecord> spans;
  void export_span(SpanRecord s) override {
    std::lock_guard g(mu);
    spans.push_back(std::move(s));
  }
};

TEST(StreamTelemetry, ExportConfigurationConfirmsAndExportsSpans) {
  auto exporter = std::make_shared<RecordingExporter>();
  std::string seen_endpoint;
  set_otlp_exporter_factory([&](const std::string& ep) -> ov::Result<std::shared_ptr<SpanExporter>> {
    seen_endpoint = ep;
    return std::shared_ptr<SpanExporter>(exporter);
  });
  Capture cap;
  const std::string endpoint = "  http://collector:4317 ";
  EXPECT_EQ(install_telemetry({endpoint, std::string("1")}, cap.outputs()), TelemetryMode::Export);
  EXPECT_EQ(seen_endpoint, endpoint);  // not trimmed
  EXPECT_NE(cap.out.find(" INFO OTel (CONCEPT:OV-OS.observability.otlp-span-export): exporting tracing spans to "
                         "OTLP endpoint   http://collector:4317 \n"),
            std::string::npos)
      << cap.out;
  EXPECT_EQ(cap.err, "");
  {
    Span outer(Level::Info, "outer");
    {
      Span inner(Level::Info, "inner", {field("k", "v")});
      ov::log::warn("orvane::x", "inside");
    }
  }
  set_otlp_exporter_factory(nullptr);
  install_telemetry({std::nullopt, std::string("1")}, cap.outputs());
  ASSERT_EQ(exporter->spans.size(), 2u);
  const SpanRecord& inner = exporter->spans[0];
  const SpanRecord& outer = exporter->spans[1];
  EXPECT_EQ(inner.name, "inner");
  EXPECT_EQ(outer.name, "outer");
  EXPECT_EQ(inner.parent_id, outer.id);
  EXPECT_EQ(outer.parent_id, 0u);
  ASSERT_EQ(inner.events.size(), 1u);
  EXPECT_EQ(inner.events[0].message, "inside");
  EXPECT_EQ(inner.events[0].target, "orvane::x");
  EXPECT_LE(outer.start_unix_nanos, inner.start_unix_nanos);
  EXPECT_GE(outer.end_unix_nanos, inner.end_unix_nanos);
}

}  // namespace
}  // namespace ov::stream
