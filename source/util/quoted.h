// A path or word as messages show it: in single quotes.
#pragma once

#include <string>

// By value: std::quoted, found by argument lookup, must not win for a string
// that is not const.
inline std::string quoted(std::string s) { return "'" + s + "'"; }
