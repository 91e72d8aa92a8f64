// SIGINT and SIGTERM: the first asks the assistant to end in order, a second ends it at once.
#pragma once

#include "core/context.hpp"

namespace qv {

// Installs the handlers (once per process) and returns a context that ends at the first SIGINT
// or SIGTERM. A second one ends the process at once with 128 plus the signal's number.
Context watchTerminationSignals();

}  // namespace qv
