#include "server/dispatch/metrics.hpp"

namespace ov::server::dispatch {

namespace st = ov::stream;

// The process-wide catalogue owns every family; these are its handles.
st::CounterVec& requests_total() { return st::requests_total_metric(); }
st::HistogramVec& request_duration_seconds() { return st::request_duration_seconds_metric(); }
st::CounterMetric& auth_failures_total() { return st::auth_failures_total_metric(); }
st::CounterMetric& access_denied_total() { return st::access_denied_total_metric(); }
st::CounterMetric& busy_rejections_total() { return st::busy_rejections_total_metric(); }
st::GaugeMetric& in_flight_requests() { return st::in_flight_requests_metric(); }
st::GaugeMetric& inflight_permits_available() { return st::inflight_permits_available_metric(); }

}  // namespace ov::server::dispatch
