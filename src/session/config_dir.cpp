// Configuration directory lookup per platform.
#include "session/config_dir.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

namespace qv {

// Works out the user's folders from environment variables and builds the path of the host key file
// from the result. Lookups go through the EnvFn they are given, and an unset variable counts the
// same as an empty one.
std::string processEnv(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

Result<std::string> userConfigDir(const EnvFn& env) {
#ifdef __APPLE__
    auto home = userHomeDir(env);
    if (!home)
        return fail(home.error());
    return *home + "/Library/Application Support";
#else
    std::string dir = env("XDG_CONFIG_HOME");
    if (dir.empty()) {
        auto home = userHomeDir(env);
        if (!home)
            return fail(home.error());
        return *home + "/.config";
    }
    if (!dir.starts_with('/'))
        return fail("path in $XDG_CONFIG_HOME is relative");
    return dir;
#endif
}

Result<std::string> userHomeDir(const EnvFn& env) {
    std::string home = env("HOME");
    if (!home.empty())
        return home;
    std::vector<char> buf(16384);
    passwd entry{};
    passwd* found = nullptr;
    // The entry's strings lie in buf, so the folder is copied into a string before buf goes away.
    if (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found) != 0 || !found ||
        !found->pw_dir || found->pw_dir[0] != '/')
        return fail("no home folder");
    return std::string(found->pw_dir);
}

std::string knownHostsPath(const std::string& configDir) {
    // Normalising works on the text alone: "." and ".." parts are folded without looking at the
    // disk.
    return (std::filesystem::path(configDir) / "Quorvia Helper" / "known_hosts")
        .lexically_normal()
        .string();
}

}  // namespace qv
