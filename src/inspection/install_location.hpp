// Where the helper is installed on the NAS, and whether an installation exists already.
#pragma once

#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/media_selection.hpp"
#include "core/platform.hpp"
#include "nas/connected_nas.hpp"
#include "nas/remote.hpp"

namespace qv {

// The default install root for the first chosen media folder (movies, else series); no NAS
// access. Empty when neither folder is set.
std::string installRoot(nasPlatform platform, std::string_view movies, std::string_view series);
// The install root to use: the default, or on QNAP the real Container share or the data volume
// of the first chosen media folder.
[[nodiscard]] Result<std::string> resolveInstallRoot(const Context& ctx, remote& nas,
                                                     nasPlatform platform, const selection& sel);
// The nearest existing ancestor of the install root must lie where the platform keeps it.
[[nodiscard]] Status checkInstallRoot(const Context& ctx, remote& nas, nasPlatform platform,
                                      std::string_view root);
// Refuses when the install root exists (also as a dangling link), a container carries the
// product's name, or a container publishes the helper port on the host.
[[nodiscard]] Status existing(const Context& ctx, const connectedNas& nas, std::string_view root,
                              int helperPort);

}  // namespace qv
