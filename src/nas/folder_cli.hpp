// Mode and owner of folders on the NAS: who may change a folder and the chain above it. The
// commands run as root, so "owned by the effective user" is "owned by root".
#pragma once

#include <string>
#include <string_view>

namespace qv::folderCli {

// "ls -ldn" of the folder itself, also when the path is a link to it: mode, links, owner and
// group as numbers.
std::string modeAndOwner(std::string_view folder);

// Walks from the current folder up to "/" and exits with 0 when every folder on the way is
// root's and no other account may write to it (unless the sticky bit keeps them from renaming or
// removing root's entries), 3 when one does not, and with another status when it cannot tell. It
// changes the working folder: run it in a subshell.
std::string rootOnlyChain();
// Prints "root-only" or "shared" for the chain above the nearest existing ancestor of the path
// (pathCli::nearestExisting); fails when it cannot tell.
std::string rootOnlyChainAtNearest(std::string_view path);
// Makes the missing folders up to and including the given one, then holds only when the chain
// above it is root's alone (rootOnlyChain).
std::string makeRootOnlyFolders(std::string_view folder);

// Holds when the folder is root's, no symbolic link, and the file in it root's, a regular file
// and no symbolic link.
std::string ownedFolderHolding(std::string_view folder, std::string_view file);

}  // namespace qv::folderCli
