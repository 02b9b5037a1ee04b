// The RegisterUdf and RunUdf handlers, and the bridge through which the
// unified-plan executor's Udf operator calls the same registry.
//
// Dispatch routes the two operations here after it has resolved the request's
// graph and applied its access rules; the handlers check nothing about the
// caller. They block for as long as compiling or running guest code takes,
// so dispatch runs them on its blocking pool, never on a connection thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "ov/plan/exec.hpp"
#include "ov/wasm/udf.hpp"
#include "server/state/server_state.hpp"
#include "server/transport/frame.hpp"

namespace ov::server::wasm_udf {

// The limits every registration uses; no setting changes them.
ov::wasm::UdfLimits registration_limits();

// The reply to RegisterUdf (the id as a string) or RunUdf (the output as
// binary), or the error text; nullopt for any other operation.
std::optional<transport::Response> handle(const ov::method::Method& m, std::uint64_t id, const StateHandle& state);

// The plan executor's view of the registry: a failure reaches the plan as
// the error's display text.
class PlanUdfs final : public ov::plan::UdfRegistry {
 public:
  explicit PlanUdfs(std::shared_ptr<ov::wasm::UdfRegistry> registry) : registry_(std::move(registry)) {}
  ov::Result<ov::plan::Bytes> call(std::string_view id, ov::plan::ByteView input) override;

 private:
  std::shared_ptr<ov::wasm::UdfRegistry> registry_;
};

}  // namespace ov::server::wasm_udf
