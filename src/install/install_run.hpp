// One installation from the first check to the ready helper.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/progress.hpp"
#include "install/install_plan.hpp"
#include "nas/connected_nas.hpp"

namespace qv {

// Durations of the readiness wait and of the build log read; the defaults are the product's.
struct installTimings {
    Clock::duration readyWait = std::chrono::seconds(180);
    Clock::duration probeAttempt = std::chrono::seconds(10);
    Clock::duration probePause = std::chrono::seconds(3);
    Clock::duration logTail = std::chrono::seconds(10);
};

// Chooses the image's record, surveys the NAS, obtains the image file unless the NAS already
// holds the image or its complete file, then writes: install root, image, container, readiness
// wait and scan trigger. Reports every step through update; the last report on success is
// "Bereit" with the plan's pairing record, its install root as resolved on the NAS. Without
// prebuilt images in the plan the NAS builds the image. timings shortens the waits in tests; the
// defaults are the product's.
[[nodiscard]] Status installUsingImage(const Context& ctx, const connectedNas& nas,
                                       const installPlan& plan, std::string_view helperPayload,
                                       const ProgressFn& update,
                                       const installTimings& timings = {});

// The readiness probe and scan scripts run by Node.js inside the helper container.
extern const std::string_view kHealthProbeScript;
extern const std::string_view kScanTriggerScript;

// True when the probe's output is a JSON object with ready true and the expected version.
bool probeSaysReady(std::string_view output);

// True when the build's log says the Docker CLI does not know --progress (no buildx plugin).
bool buildRefusedProgressFlag(std::string_view tail);

// The user-facing message for a failed on-NAS build, from the tail of its log.
std::string classifyBuildLog(std::string_view tail);

}  // namespace qv
