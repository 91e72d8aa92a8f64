// Shell-style wildcard matching of whole texts.
#pragma once

#include <string_view>

namespace qv {

// True when the pattern matches the whole text: "*" stands for any run of bytes (none included),
// "?" for exactly one byte, every other byte for itself (case matters). Iterative, so that no
// pattern costs more than pattern length times text length.
bool globMatch(std::string_view text, std::string_view pattern);

}  // namespace qv
