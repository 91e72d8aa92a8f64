// The installation archive: the helper payload copied entry by entry, followed by the generated
// configuration files, as one gzip-compressed tar stream.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/progress.hpp"
#include "core/selection.hpp"
#include "images/image_bundle.hpp"

namespace qv {

inline constexpr const char* kBadPayloadMessage = "Ungültiger Helper-Paketinhalt.";

// image is the chosen prebuilt image, or null in the build path. record and sel are copied.
[[nodiscard]] Result<std::string> archiveWithConfiguration(std::string_view payload,
                                                           const pairing& record,
                                                           const selection& sel,
                                                           const imageRecord* image);

// True when a payload entry name may be extracted into the install root.
bool acceptablePayloadName(std::string_view name);

}  // namespace qv
