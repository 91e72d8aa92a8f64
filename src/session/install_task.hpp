// The background task that runs one installation from its start to its end and writes the
// outcome into the operation state.
#pragma once

#include <string>

#include "install/install_plan.hpp"
#include "nas/remote.hpp"
#include "session/app.hpp"

namespace qv {

inline constexpr const char* kFailedPhase = "Einrichtung angehalten";

// Starts the task among the app's tasks. The caller has set busy and the start state.
void startInstallation(app& a, RemotePtr nas, installPlan plan);

// The task itself: installation under its own deadline, then the connection is closed, the
// failure (if any) becomes the state, busy is cleared and lastUse renewed.
void runInstallation(app& a, RemotePtr nas, installPlan plan);

}  // namespace qv
