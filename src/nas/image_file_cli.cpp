// Image archive commands, each value quoted by the one quoting rule.
#include "nas/image_file_cli.hpp"

#include "core/shell.hpp"
#include "nas/file_cli.hpp"

namespace qv::imageFileCli {

// Builds shell command lines for the NAS and runs nothing itself; values pass through shellQuote,
// so a path with blanks stays one word.
std::string checkedImport(const dockerCli& docker, std::string_view archive,
                          std::string_view sha256, std::string_view log) {
    // sha256sum prints the digest, blanks and the file name; ${actual%% *} cuts from the first
    // blank on.
    return "set -e; actual=$(sha256sum " + shellQuote(archive) +
           "); actual=${actual%% *}; [ \"$actual\" = " + shellQuote(sha256) + " ] || exit 21; " +
           fileCli::outputTo(docker.load(archive), log);
}

std::string entry(std::string_view archive, std::string_view name, std::size_t maxBytes) {
    return "tar -xzOf " + shellQuote(archive) + " -- " + shellQuote(name) +
           " 2>/dev/null | head -c " + std::to_string(maxBytes);
}

}  // namespace qv::imageFileCli
