// Reference resolution of RFC 3986 section 5.2 (used for IRIs alike).
#pragma once

#include <string>
#include <string_view>

namespace ov::rdf {

// True when `ref` starts with a scheme ("x:").
bool has_scheme(std::string_view ref);
// `ref` resolved against the absolute `base`.
std::string resolve_iri(std::string_view base, std::string_view ref);

}  // namespace ov::rdf
