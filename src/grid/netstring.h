// Netstrings: the decimal length of a byte string, ":", the bytes, ",". "abc" becomes "3:abc,".
#pragma once

#include <string>
#include <string_view>

namespace cedar::grid {

std::string netstring(std::string_view bytes);

}  // namespace cedar::grid
