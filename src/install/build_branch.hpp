// The on-NAS build: without prebuilt images the NAS builds the helper image from the extracted
// package, and a failed build is explained from the tail of its log.
#pragma once

#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/progress.hpp"
#include "nas/connected_nas.hpp"

namespace qv {

// Builds the image on the NAS from the package extracted into root; the build's output goes to
// installation.log there. logTail bounds the read of the log's tail after a failed build.
[[nodiscard]] Status buildOnNas(const Context& ctx, const connectedNas& nas,
                                const std::string& root, const ProgressFn& update,
                                Clock::duration logTail);

// True when the build's log says the Docker CLI does not know --progress (no buildx plugin).
bool buildRefusedProgressFlag(std::string_view tail);

// The user-facing message for a failed on-NAS build, from the tail of its log.
std::string classifyBuildLog(std::string_view tail);

}  // namespace qv
