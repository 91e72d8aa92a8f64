// Files on the NAS: owner-only writes, appends to a regular file, replacing a file whole, reading
// its tail or its start's digest. Every command the assistant sends about a file is built here,
// each value quoted by the one quoting rule.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qv::fileCli {

// The command with "umask 077; " in front: whatever it creates is its owner's alone.
std::string ownerOnly(std::string_view command);

// Writes the command's standard input into the file, readable by its owner only.
std::string writeOwnerOnly(std::string_view file);
// The same into a new file: whatever stood at the path (a link, a file someone holds open) is
// removed first.
std::string writeFreshOwnerOnly(std::string_view file);
// Appends the standard input to the file, only when it is a regular file and no link.
std::string appendToRegularFile(std::string_view file);
// Writes the standard input beside the file and renames it over the file, so that the file is
// whole at every moment.
std::string replaceOwnerOnly(std::string_view file, std::string_view beside);
// Writes the text into the file (within a command that made the file's folder).
std::string writeText(std::string_view file, std::string_view text);

// The command with its standard output and error written into the log, replacing it, or added
// at its end.
std::string outputTo(std::string_view command, std::string_view log);
std::string appendOutputTo(std::string_view command, std::string_view log);

// Removes the file; succeeds when there is none.
std::string remove(std::string_view file);
// The last lines of the file.
std::string tail(std::string_view file, int lines);
// The SHA-256 of the file's first bytes, as sha256sum prints it.
std::string sha256OfStart(std::string_view file, std::int64_t bytes);
// Prints the file's size and a line break when it is a regular file with one name that root
// owns, nothing otherwise; never fails and keeps the shell's complaints out.
std::string soleRootFileSize(std::string_view file);
// When the test holds: prints the marker and a line break, then the file.
std::string contentWhen(std::string_view test, std::string_view marker, std::string_view file);

}  // namespace qv::fileCli
