// An operating-system error number as an Error: the one way it is turned into a failure.
#pragma once

#include <string_view>

#include "core/error.hpp"

namespace qv {

// A failure of kind System with the number and the message "WHAT: <the system's text>", or the
// system's text alone when what is empty.
[[nodiscard]] Error osError(int errnum, std::string_view what = {});

}  // namespace qv
