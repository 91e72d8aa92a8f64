// mkdir -p with owner-only folders, failures as System errors.
#include "core/owner_only_folders.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "core/os_error.hpp"

namespace qv {

// Works from the target up to the first folder that exists, then makes the missing ones from the
// top down.
Status makeOwnerOnlyFolders(const std::filesystem::path& dir) {
    if (dir.empty())
        return {};
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return {};
        return fail(osError(ENOTDIR, "mkdir " + dir.string()));
    }
    // The second test ends the recursion at the root, which is its own parent.
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        if (auto made = makeOwnerOnlyFolders(dir.parent_path()); !made)
            return made;
    }
    // EEXIST is accepted because another process may make the folder after the stat.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(osError(errno, "mkdir " + dir.string()));
    return {};
}

}  // namespace qv
