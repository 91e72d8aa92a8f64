// The installation archive: the helper payload copied entry by entry, followed by the generated
// configuration files, as one gzip-compressed tar stream.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "images/image_bundle.hpp"
#include "install/install_plan.hpp"
#include "install/survey.hpp"

namespace qv {

inline constexpr const char* kBadPayloadMessage = "Ungültiger Helper-Paketinhalt.";

// image is the chosen prebuilt image, or null in the build path.
[[nodiscard]] Result<std::string> archiveWithConfiguration(std::string_view payload,
                                                           const installPlan& plan,
                                                           const surveyFindings& found,
                                                           const imageRecord* image);

// The compose file as the installation archive carries it: in the prebuilt path without the
// build line and naming the image (image null: the build form).
std::string installedComposeFile(const installPlan& plan, const surveyFindings& found,
                                 const imageRecord* image);

// The length of the archive's tar stream, what the extraction writes into the install root,
// found without building the archive.
[[nodiscard]] Result<std::uint64_t> archiveContentBytes(std::string_view payload,
                                                        const installPlan& plan,
                                                        const surveyFindings& found,
                                                        const imageRecord* image);

// True when a payload entry name may be extracted into the install root.
bool acceptablePayloadName(std::string_view name);

}  // namespace qv
