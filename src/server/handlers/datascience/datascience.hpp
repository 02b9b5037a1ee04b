// The data-science family: fifteen pure computations on numbers carried in
// the request (regression, clustering, principal components, statistics,
// splitting, estimators, and the losses and optimiser steps of training).
// No graph or shared state is read or written.
//
// Kernel refusals (rows shorter than the first, labels that do not fit the
// rows, estimator limits) and the handler's own caps answer an error that
// names the operation and the field; the rest always succeed.
#pragma once

#include <optional>

#include "ov/method/method.hpp"
#include "server/transport/frame.hpp"

namespace ov::server::datascience {

// The reply of a Ds operation; none for any other method.
std::optional<transport::Response> handle_datascience(std::uint64_t id, const ov::method::Method& m);

}  // namespace ov::server::datascience
