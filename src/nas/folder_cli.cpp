// Folder mode and owner commands, each value quoted by the one quoting rule.
#include "nas/folder_cli.hpp"

#include "core/shell.hpp"
#include "nas/path_cli.hpp"

namespace qv::folderCli {

std::string modeAndOwner(std::string_view folder) {
    // "/." names the directory a link points to, not the link.
    return "ls -ldn " + shellQuote(std::string(folder) + "/.");
}

std::string rootOnlyChain() {
    // ls -ldn gives mode, links, owner and group as numbers; the mode's sixth and ninth
    // characters are the group's and others' write bits, its tenth the sticky bit.
    return "set -f; while :; do l=$(ls -ldn .) || exit 1; set -- $l; [ \"$3\" = 0 ] || exit 3; "
           "case $1 in ?????w*|????????w*) case $1 in ?????????[tT]*) ;; *) exit 3;; esac;; "
           "esac; [ \"$(pwd -P)\" = / ] && exit 0; cd -P .. || exit 1; done";
}

std::string rootOnlyChainAtNearest(std::string_view path) {
    return pathCli::nearestExisting(path) + "(cd -P \"$p\" && " + rootOnlyChain() +
           "); s=$?; [ $s = 0 ] && printf root-only; [ $s = 3 ] && "
           "printf shared; [ $s = 0 ] || [ $s = 3 ]";
}

std::string makeRootOnlyFolders(std::string_view folder) {
    const std::string q = shellQuote(folder);
    return "mkdir -p " + q + " && (cd -P " + q + " && " + rootOnlyChain() + ")";
}

std::string ownedFolderHolding(std::string_view folder, std::string_view file) {
    const std::string r = shellQuote(folder);
    const std::string m = shellQuote(file);
    return "[ -d " + r + " ] && [ ! -L " + r + " ] && [ -O " + r + " ] && [ -f " + m +
           " ] && [ ! -L " + m + " ] && [ -O " + m + " ]";
}

}  // namespace qv::folderCli
