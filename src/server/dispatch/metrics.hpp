// Metrics of the transport and of dispatch (handles of the process-wide
// metric catalogue).
#pragma once
#include <string_view>

#include "ov/stream/metrics.hpp"

namespace ov::server::dispatch {

ov::stream::CounterVec& requests_total();
ov::stream::HistogramVec& request_duration_seconds();
ov::stream::CounterMetric& auth_failures_total();
ov::stream::CounterMetric& access_denied_total();
ov::stream::CounterMetric& busy_rejections_total();
ov::stream::GaugeMetric& in_flight_requests();
ov::stream::GaugeMetric& inflight_permits_available();

}  // namespace ov::server::dispatch
