// Paths on the NAS: real paths, the nearest existing ancestor, what stands at a path, folder
// listings and free space. Every command the assistant sends about a path is built here, each
// value quoted by the one quoting rule.
#pragma once

#include <string>
#include <string_view>

namespace qv::pathCli {

// Prints the real (link-free) path of a folder; fails when it cannot be entered.
std::string realPath(std::string_view folder);

// Sets $p to the nearest existing path from the given one upwards, dropping one "/segment" at a
// time; exits with 1 when not even the first segment exists. Anything that exists stops the walk,
// a file too, so that a following "cd" fails on a file in the way.
std::string nearestExisting(std::string_view path);
// The real path of the nearest existing ancestor (nearestExisting, then the real path of $p).
std::string nearestExistingRealPath(std::string_view path);

// Prints "exists" (no line break) when anything stands at the path, a dangling link too.
std::string existsOrLink(std::string_view path);

// Exits with 1 unless the folder is a readable directory, then prints the real paths of its
// share root and of the folder, one per line.
std::string readableFolderRealPaths(std::string_view folder, std::string_view shareRoot);

// Every directory directly under the folder, each path followed by a NUL byte; succeeds also
// when there is none.
std::string foldersIn(std::string_view folder);
// The same for a pattern of the program's own (such as "/share/*"), written as it stands: a
// pattern is never a value from outside.
std::string foldersMatching(std::string_view pattern);

// "df -Pk" of the file system that holds the path.
std::string freeSpace(std::string_view path);
// "df -Pk" of the nearest existing folder of an absolute path. Unlike nearestExisting the walk
// goes on past a file to a folder and ends at "/", so that it always measures something.
std::string freeSpaceAtNearestFolder(std::string_view path);

}  // namespace qv::pathCli
