// The one quoting rule for values placed into NAS shell commands.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv {

// Single-quotes a value; an inner single quote becomes '"'"' so that a POSIX shell reads the
// value literally, whatever it holds.
std::string shellQuote(std::string_view value);

// Quotes every argument and joins them with single spaces.
std::string commandArgs(const std::vector<std::string>& args);

}  // namespace qv
