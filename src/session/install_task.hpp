// The background task that runs one installation from its start to its end and writes the
// outcome into the operation state.
#pragma once

#include "session/session.hpp"

namespace qv {

inline constexpr const char* kFailedPhase = "Einrichtung angehalten";

// Starts the task among the session's tasks. The session has entered installing.
void startInstallation(session& s, installJob job);

// The task itself: installation under its own deadline, then the connection is closed and the
// session finishes the installation (failure state, back to idle, time of last use renewed).
void runInstallation(session& s, installJob job);

}  // namespace qv
