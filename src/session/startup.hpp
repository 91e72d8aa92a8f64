// Start-up of the assistant: options, listener, session record, serving until shutdown.
#pragma once

namespace qv {

// Runs the assistant and returns the process exit status.
int runAssistant(int argc, char** argv);

}  // namespace qv
