// Full Unicode case mapping of a whole UTF-8 text (ß upper-cases to SS; a
// capital sigma at the end of a word lower-cases to its final form).
#pragma once

#include <string>

namespace ov::rdf {
std::string unicode_case(const std::string& s, bool upper);
}  // namespace ov::rdf
