// Path commands, each value quoted by the one quoting rule.
#include "nas/path_cli.hpp"

#include "core/shell.hpp"

namespace qv::pathCli {

namespace {

constexpr std::string_view kListTail = "; do [ -d \"$p\" ] && printf '%s\\000' \"$p\"; done; true";

}  // namespace

std::string realPath(std::string_view folder) {
    return "cd " + shellQuote(folder) + " && pwd -P";
}

std::string nearestExisting(std::string_view path) {
    return "p=" + shellQuote(path) +
           "; while [ ! -e \"$p\" ]; do p=${p%/*}; [ -n \"$p\" ] || exit 1; done; ";
}

std::string nearestExistingRealPath(std::string_view path) {
    return nearestExisting(path) + "cd \"$p\" && pwd -P";
}

std::string existsOrLink(std::string_view path) {
    const std::string q = shellQuote(path);
    return "if [ -e " + q + " ] || [ -L " + q + " ]; then printf exists; fi";
}

std::string readableFolderRealPaths(std::string_view folder, std::string_view shareRoot) {
    const std::string q = shellQuote(folder);
    return "[ -d " + q + " ] && [ -r " + q + " ] || exit 1\n" + realPath(shareRoot) + "\n" +
           realPath(folder);
}

std::string foldersIn(std::string_view folder) {
    return "for p in " + shellQuote(folder) + "/*" + std::string(kListTail);
}

std::string foldersMatching(std::string_view pattern) {
    return "for p in " + std::string(pattern) + std::string(kListTail);
}

std::string freeSpace(std::string_view path) {
    return "df -Pk " + shellQuote(path);
}

std::string freeSpaceAtNearestFolder(std::string_view path) {
    // Every pass drops one trailing component of an absolute path, so the walk ends at "/".
    return "d=" + shellQuote(path) +
           "; while [ -n \"$d\" ] && [ ! -d \"$d\" ]; do d=${d%/*}; done; df -Pk \"${d:-/}\"";
}

}  // namespace qv::pathCli
