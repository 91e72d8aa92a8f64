// The helper image's archive on the NAS: its checked import into Docker and reading entries out
// of it. Every value is quoted by the one quoting rule.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "nas/docker_cli.hpp"

namespace qv::imageFileCli {

// Imports the archive only when its SHA-256 on the NAS is the expected one (exit 21 otherwise),
// with all of Docker's output in the log.
std::string checkedImport(const dockerCli& docker, std::string_view archive,
                          std::string_view sha256, std::string_view log);
// One entry of the gzip-compressed archive, at most the given number of bytes of it; the shell's
// complaints stay out.
std::string entry(std::string_view archive, std::string_view name, std::size_t maxBytes);

}  // namespace qv::imageFileCli
