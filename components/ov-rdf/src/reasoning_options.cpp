#include "ov/rdf/reasoning_options.hpp"

namespace ov::rdf {
namespace {
ReasoningOptions& current() {
  static ReasoningOptions options;
  return options;
}
}  // namespace

void set_reasoning_options(ReasoningOptions options) { current() = options; }
const ReasoningOptions& reasoning_options() { return current(); }

}  // namespace ov::rdf
