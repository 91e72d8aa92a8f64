// One installation from the first check to the ready helper.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/progress.hpp"
#include "core/selection.hpp"
#include "images/image_bundle.hpp"
#include "nas/remote.hpp"

namespace qv {

// Reports every step through update; the last report on success is "Bereit" with the pairing
// record. images is null when the package carries no prebuilt images (the NAS then builds).
[[nodiscard]] Status installUsingImage(const Context& ctx, remote& nas, const std::string& docker,
                                       std::string_view helperPayload, pairing record,
                                       selection sel, const ProgressFn& update,
                                       std::shared_ptr<imageBundle> images);

}  // namespace qv
