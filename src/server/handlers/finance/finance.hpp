// The finance family: the Finance operations (portfolios, risk, regimes,
// signals, execution, quoting, microstructure, sizing, backtest checks,
// forensics, state-space filters, mean reversion, SABR) as pure
// computations on numbers carried in the request, and the retired
// FindSimilarPairs, which answers that it is deprecated.
//
// Replies take one of three forms, fixed per operation: a float (NaN and
// infinities pass), a JSON object (non-finite numbers null), or the result
// encoded once as MessagePack and carried as bytes (floats as float64, NaN
// included; records as maps keyed by field in declaration order). Kernel
// refusals (shapes that do not fit, caps on iterations, simulations,
// quadrature nodes, slices, states and splits) answer an error naming the
// operation and the field.
#pragma once

#include <optional>

#include "ov/method/method.hpp"
#include "server/transport/frame.hpp"

namespace ov::server::finance {

// The reply of a Finance operation or FindSimilarPairs; none for any other method.
std::optional<transport::Response> handle_finance(std::uint64_t id, const ov::method::Method& m);

}  // namespace ov::server::finance
