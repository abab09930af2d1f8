// Writing JSON by the program's conventions (json.hpp): compact, keys in the
// order the document gives them, "<", ">", "&", U+2028 and U+2029 escaped,
// and bytes that are not valid UTF-8 written as \ufffd.
#pragma once

#include <string>
#include <string_view>

#include "common/json.hpp"

namespace mf::json {

// Writes a document compactly with the escaping rules above.
std::string write(const Value& v);
std::string write(const Ordered& v);
// Appends s as a JSON string literal, quotes included.
void appendString(std::string& out, std::string_view s);
// Whether every number in v is finite: JSON text has no form for the others.
bool finiteNumbers(const Ordered& v);

}  // namespace mf::json
