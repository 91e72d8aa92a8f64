// Where the helper is installed on the NAS, and whether an installation exists already.
#pragma once

#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/selection.hpp"
#include "nas/remote.hpp"

namespace qv {

// Separates choosing the install folder from checking it on the NAS. installRoot works from
// strings alone and has no way to report an error, while the others take the context and the
// remote.
std::string installRoot(std::string_view platform, std::string_view movies,
                        std::string_view series);
[[nodiscard]] Result<std::string> resolveInstallRoot(const Context& ctx, remote& nas,
                                                     std::string_view platform,
                                                     const selection& sel);
[[nodiscard]] Status checkInstallRoot(const Context& ctx, remote& nas, std::string_view platform,
                                      std::string_view root);
// Status carries no yes or no, so a finding reaches the caller only as success or error.
[[nodiscard]] Status existing(const Context& ctx, remote& nas, std::string_view docker,
                              std::string_view root, int helperPort);

}  // namespace qv
