// The durations of the installation run's own waits; tests shorten them, the defaults are the
// product's.
#pragma once

#include <chrono>

#include "core/context.hpp"

namespace qv {

// Durations of the readiness wait, of the build log read and of giving the NAS lock back.
struct installTimings {
    Clock::duration readyWait = std::chrono::seconds(180);
    Clock::duration probeAttempt = std::chrono::seconds(10);
    Clock::duration probePause = std::chrono::seconds(3);
    Clock::duration logTail = std::chrono::seconds(10);
    // The lock is given back within a time of its own, also after the run's deadline ended.
    Clock::duration lockRelease = std::chrono::seconds(10);
};

}  // namespace qv
