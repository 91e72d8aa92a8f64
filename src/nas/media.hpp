// Media folders: container paths, forbidden shares, listing and checks on the NAS.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "nas/folder.hpp"
#include "nas/remote.hpp"

namespace qv {

[[nodiscard]] Result<std::string> mediaPath(std::string_view platform, std::string_view path);
bool forbiddenShare(std::string_view share);
// The shares when path is empty, else the sub-folders of path.
[[nodiscard]] Result<std::vector<folder>> listFolders(const Context& ctx, remote& nas,
                                                      std::string_view platform,
                                                      std::string_view path);
[[nodiscard]] Status checkMedia(const Context& ctx, remote& nas, std::string_view platform,
                                std::string_view path);

}  // namespace qv
