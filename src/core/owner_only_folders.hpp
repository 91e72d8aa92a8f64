// Folders on this computer that only their owner may enter: the known-hosts folder and the
// launch page's folder.
#pragma once

#include <filesystem>

#include "core/error.hpp"

namespace qv {

// Makes the folder and its missing parents, each with mode 0700 (less what the umask takes);
// folders that are already there stay as they are. A non-folder on the way fails with ENOTDIR.
[[nodiscard]] Status makeOwnerOnlyFolders(const std::filesystem::path& dir);

}  // namespace qv
