// Unpacking an archive into a folder on the NAS that the command makes or an earlier run of it
// marked, in one command, so that nothing is written into a folder that is not the expected one.
// Every value is quoted by the one quoting rule.
#pragma once

#include <string>
#include <string_view>

namespace qv::unpackCli {

// Makes the folder (never over one that exists) with its sub-folder, writes the mark text into
// the mark file before anything else, and unpacks the gzip-compressed tar archive of standard
// input into the folder. The missing folders above it are made too and must be root's alone
// (folderCli::rootOnlyChain). Everything made is its owner's alone.
std::string intoNewFolder(std::string_view folder, std::string_view sub, std::string_view mark,
                          std::string_view markText);
// Unpacks into a folder an earlier run made, only while it is still root's and its mark still
// says what it said then (seen, without its last line break): writes the mark text, makes the
// sub-folder when it is missing and keeps it otherwise.
std::string intoMarkedFolder(std::string_view folder, std::string_view sub, std::string_view mark,
                             std::string_view seen, std::string_view markText);

}  // namespace qv::unpackCli
