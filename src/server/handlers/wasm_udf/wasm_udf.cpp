#include "server/handlers/wasm_udf/wasm_udf.hpp"

#include <exception>
#include <string>
#include <variant>


namespace ov::server::wasm_udf {

using ov::method::Method;
using transport::Response;

ov::wasm::UdfLimits registration_limits() {
  ov::wasm::UdfLimits l;
  l.fuel = 100'000'000;
  l.max_memory_bytes = 64u << 20;
  l.max_output_bytes = 16u << 20;
  l.max_input_bytes = 16u << 20;
  return l;
}

namespace {

std::shared_ptr<ov::wasm::UdfRegistry> registry_of(const StateHandle& state) {
  // The read guard is held only while the handle is copied.
  return state->read([](const ServerState& s) { return s.udfs; });
}

Response register_udf(const ov::method::RegisterUdfParams& p, std::uint64_t id, const StateHandle& state) {
  auto reg = registry_of(state);
  if (!reg) return Response::fail(id, "RegisterUdf task error: no user-function registry in this server");
  try {
    if (auto e = reg->register_module(p.id, p.wasm, registration_limits())) return Response::fail(id, e->display());
  } catch (const std::exception& e) {
    return Response::fail(id, std::string("RegisterUdf task error: ") + e.what());
  }
  return Response::ok(id, p.id);
}

Response run_udf(const ov::method::RunUdfParams& p, std::uint64_t id, const StateHandle& state) {
  auto reg = registry_of(state);
  if (!reg) return Response::fail(id, "RunUdf task error: no user-function registry in this server");
  try {
    auto out = reg->run(p.id, p.input);
    if (auto* e = std::get_if<ov::wasm::UdfError>(&out)) return Response::fail(id, e->display());
    return Response::ok(id, std::move(std::get<std::vector<std::uint8_t>>(out)));
  } catch (const std::exception& e) {
    return Response::fail(id, std::string("RunUdf task error: ") + e.what());
  }
}

}  // namespace

std::optional<Response> handle(const Method& m, std::uint64_t id, const StateHandle& state) {
  if (const auto* p = m.if_RegisterUdf()) return register_udf(*p, id, state);
  if (const auto* p = m.if_RunUdf()) return run_udf(*p, id, state);
  return std::nullopt;
}

ov::Result<ov::plan::Bytes> PlanUdfs::call(std::string_view id, ov::plan::ByteView input) {
  auto out = registry_->run(id, input);
  if (auto* e = std::get_if<ov::wasm::UdfError>(&out)) return ov::Error(e->display());
  return std::move(std::get<std::vector<std::uint8_t>>(out));
}

}  // namespace ov::server::wasm_udf
