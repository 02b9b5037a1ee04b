// The components' options, parsed from the declared settings at start-up
// with each setting's own rule and handed down: components never read the
// environment themselves.
#pragma once
#include <optional>
#include <string>

#include "ov/stores/blob.hpp"
#include "ov/stream/budget.hpp"
#include "ov/stream/telemetry.hpp"

namespace ov::server {

// Sets the process-wide options of the graph store, the planner, the
// slow-query log, the decoders' memory cap, the reasoners' bounds and truth
// maintenance; call
// once, before any worker runs.
// `persist_dir` is the resolved persistence directory (command line or
// environment), where truth maintenance keeps its index.
void configure_components(const std::optional<std::string>& persist_dir);

// Settings read where the components are opened or reloaded.
ov::stores::BlobStoreSettings blob_store_settings();
ov::stream::BudgetInputs budget_inputs();
ov::stream::TelemetryEnv telemetry_env();

}  // namespace ov::server
