// Configuration directory lookup per platform.
#include "session/config_dir.hpp"

#include <cstdlib>
#include <filesystem>

namespace qv {

std::string processEnv(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

Result<std::string> userConfigDir(const EnvFn& env) {
#ifdef __APPLE__
    std::string home = env("HOME");
    if (home.empty())
        return fail("$HOME is not defined");
    return home + "/Library/Application Support";
#else
    std::string dir = env("XDG_CONFIG_HOME");
    if (dir.empty()) {
        std::string home = env("HOME");
        if (home.empty())
            return fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
        return home + "/.config";
    }
    if (!dir.starts_with('/'))
        return fail("path in $XDG_CONFIG_HOME is relative");
    return dir;
#endif
}

std::string knownHostsPath(const std::string& configDir) {
    return (std::filesystem::path(configDir) / "Quorvia Helper" / "known_hosts")
        .lexically_normal()
        .string();
}

}  // namespace qv
