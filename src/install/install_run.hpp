// One installation from the first check to the ready helper.
#pragma once

#include <string_view>

#include "core/context.hpp"
#include "core/progress.hpp"
#include "install/install_plan.hpp"
#include "install/install_timings.hpp"
#include "nas/connected_nas.hpp"

namespace qv {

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

// The scan trigger run by Node.js inside the helper container.
extern const std::string_view kScanTriggerScript;

}  // namespace qv
