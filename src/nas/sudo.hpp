// Running NAS commands as root through sudo, with the password and a boundary line in front of
// the command's streamed input.
#pragma once

#include <string>
#include <string_view>

namespace qv {

struct sudoWrapped {
    std::string command;   // the text to run instead of the caller's command
    std::string boundary;  // "qv-input-" + 64 hex digits; ends the preamble of the input
};

// Wraps a command with a fresh boundary line.
[[nodiscard]] sudoWrapped sudoStreamCommand(std::string_view command);

// The same with a given boundary line (for tests).
[[nodiscard]] std::string sudoStreamCommandWith(std::string_view command,
                                                std::string_view boundary);

}  // namespace qv
