// Media folders: container paths, forbidden shares, listing and checks on the NAS.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/platform.hpp"
#include "inspection/folder.hpp"
#include "nas/remote.hpp"

namespace qv {

// At most this many folders per listing.
inline constexpr std::size_t kFolderLimit = 500;

// The path under which the helper container sees a media folder ("/media/<share>/…"), or the
// user's message why the path is no media folder. An empty path gives an empty result.
[[nodiscard]] Result<std::string> mediaPath(nasPlatform platform, std::string_view path);
// System, package and helper shares that never hold media.
bool forbiddenShare(std::string_view share);
// The shares when path is empty, else the sub-folders of path, in the shell's order.
[[nodiscard]] Result<std::vector<folder>> listFolders(const Context& ctx, remote& nas,
                                                      nasPlatform platform, std::string_view path);
// What the NAS says against a folder whose path passed the rules of mediaPath.
enum class mediaFault {
    unreadable,  // no directory, or not readable
    ambiguous,   // the real paths could not be read unambiguously
    outside,     // its real location leaves its share
    lost,        // the connection to the NAS is gone: nothing could be checked
};
// The user's sentence for a fault.
const char* mediaFaultText(mediaFault fault);
// The checks on the NAS for one non-empty folder: none when it is a readable directory whose real
// location stays inside its share.
[[nodiscard]] std::optional<mediaFault> probeMedia(const Context& ctx, remote& nas,
                                                   nasPlatform platform, std::string_view path);

// A readable directory whose real location stays inside its share.
[[nodiscard]] Status checkMedia(const Context& ctx, remote& nas, nasPlatform platform,
                                std::string_view path);

}  // namespace qv
