// The two command-line options, parsed in the usual single-dash manner of option parsers, and
// the check of the listen address.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

struct options {
    bool noOpen = false;
    std::string listen = "127.0.0.1:0";
};

// Either the options, or the process ends now with exitStatus after writing errorText (which
// may be empty) to the standard error stream.
struct parsedOptions {
    std::optional<options> opts;
    int exitStatus = 0;
    std::string errorText;
};

// program is the name shown in the usage text; args are the arguments after it.
parsedOptions parseOptions(std::string_view program, const std::vector<std::string>& args);

std::string usageText(std::string_view program);

// host and port of "host:port" (also "[host]:port"); none when it cannot be split.
struct hostPort {
    std::string host;
    std::string port;
};
std::optional<hostPort> splitHostPort(std::string_view address);

// The port to listen on when address names exactly 127.0.0.1 and a usable port; none otherwise.
std::optional<std::uint16_t> loopbackListenPort(std::string_view address);

}  // namespace qv
