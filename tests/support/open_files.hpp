// What this process still holds open in a folder: a file without a name (made with O_TMPFILE, or
// named and removed at once) shows nowhere in the folder's listing, only in the descriptor's link
// under /proc/self/fd.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace qvtest {

// The link targets of this process's descriptors whose file is (or was made) in folder, e.g.
// "/tmp/x/#1234 (deleted)" for an unnamed file. The folder itself held open does not count.
inline std::vector<std::string> openFilesIn(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path dir = fs::weakly_canonical(folder, ec);
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
        std::error_code linkError;
        std::string target = fs::read_symlink(e.path(), linkError).string();
        if (linkError)
            continue;  // the descriptor of the listing itself, closed meanwhile
        constexpr std::string_view kDeleted = " (deleted)";
        std::string_view file = target;
        if (file.ends_with(kDeleted))
            file.remove_suffix(kDeleted.size());
        if (fs::path(file).parent_path() == dir)
            found.push_back(target);
    }
    return found;
}

}  // namespace qvtest
