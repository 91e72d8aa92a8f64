// The readiness wait: the helper must answer with the expected version and accept its key
// before the installation counts as done.
#pragma once

#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "install/install_timings.hpp"
#include "nas/connected_nas.hpp"

namespace qv {

// The readiness probe run by Node.js inside the helper container.
extern const std::string_view kHealthProbeScript;

// True when the probe's output is a JSON object with ready true and the expected version.
bool probeSaysReady(std::string_view output);

// Probes the helper until it is ready with key, within timings.readyWait.
[[nodiscard]] Status waitUntilReady(const Context& ctx, const connectedNas& nas,
                                    const std::string& key, const installTimings& timings);

}  // namespace qv
