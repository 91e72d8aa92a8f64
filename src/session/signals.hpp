// SIGINT, SIGTERM and SIGHUP (the terminal closed): the first asks the assistant to end in order,
// a second ends it at once.
#pragma once

#include "core/context.hpp"

namespace qv {

// Installs the handlers (once per process) and returns a context that ends at the first SIGINT,
// SIGTERM or SIGHUP. A second one ends the process at once with 128 plus the signal's number.
Context watchTerminationSignals();

// The file that a second signal deletes before it ends the process (the launch page); null: none.
// The path is copied; a longer one than the handler keeps is not registered.
void removeAtAbruptEnd(const char* path);

}  // namespace qv
