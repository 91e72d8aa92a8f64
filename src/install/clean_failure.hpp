// The text the user sees for a failure of an installation or an API request.
#pragma once

#include <string>

#include "core/error.hpp"

namespace qv {

inline constexpr const char* kTimeLimitMessage =
    "Die Installation hat das Zeitlimit erreicht. Bitte den Containerstatus auf dem NAS prüfen. "
    "Dateien und Daten bleiben erhalten.";

// An expired deadline anywhere in the chain becomes the time-limit message; every other failure
// keeps its own text. Of the installation's steps, only those whose row in kDeadlineTable
// (images/run_deadline.hpp) passes the deadline on let it reach this far.
std::string cleanFailure(const Error& error);

}  // namespace qv
