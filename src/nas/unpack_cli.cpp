// Unpack commands, each value quoted by the one quoting rule.
#include "nas/unpack_cli.hpp"

#include "core/shell.hpp"
#include "nas/file_cli.hpp"
#include "nas/folder_cli.hpp"

namespace qv::unpackCli {

namespace {

std::string unpackInto(std::string_view folder) {
    return "tar -xzf - -C " + shellQuote(folder);
}

}  // namespace

std::string intoNewFolder(std::string_view folder, std::string_view sub, std::string_view mark,
                          std::string_view markText) {
    // The folders mkdir -p made are root's alone; one that another account made first, in a
    // folder it may write to, is found before the folder goes into it.
    const std::string_view parent = folder.substr(0, folder.rfind('/'));
    return fileCli::ownerOnly(folderCli::makeRootOnlyFolders(parent) + " && mkdir " +
                              shellQuote(folder) + " && " + fileCli::writeText(mark, markText) +
                              " && mkdir " + shellQuote(sub) + " && " + unpackInto(folder));
}

std::string intoMarkedFolder(std::string_view folder, std::string_view sub, std::string_view mark,
                             std::string_view seen, std::string_view markText) {
    const std::string s = shellQuote(sub);
    return fileCli::ownerOnly(folderCli::ownedFolderHolding(folder, mark) + " && [ \"$(cat " +
                              shellQuote(mark) + ")\" = " + shellQuote(seen) + " ] && " +
                              fileCli::writeText(mark, markText) + " && { [ -d " + s +
                              " ] || mkdir " + s + "; } && " + unpackInto(folder));
}

}  // namespace qv::unpackCli
