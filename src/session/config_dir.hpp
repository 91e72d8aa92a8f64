// Where the assistant keeps its file of trusted NAS host keys, and the user's home folder.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace qv {

// Reads an environment variable; empty when unset.
using EnvFn = std::function<std::string(const char*)>;
std::string processEnv(const char* name);

// The user's configuration directory: on macOS "Library/Application Support" in the home
// directory; elsewhere $XDG_CONFIG_HOME (absolute) or else .config in the home directory. The
// home directory is $HOME, or the user database's entry when $HOME is not set.
[[nodiscard]] Result<std::string> userConfigDir(const EnvFn& env = processEnv);

// The user's home folder: $HOME, else the user database's entry.
[[nodiscard]] Result<std::string> userHomeDir(const EnvFn& env = processEnv);

// <config>/Quorvia Helper/known_hosts
std::string knownHostsPath(const std::string& configDir);

}  // namespace qv
