// Browser launch through posix_spawnp.
#include "session/browser.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>

#include "core/secret.hpp"

extern char** environ;

namespace qv {

Status openBrowser(const std::string& url) {
#ifdef __APPLE__
    const char* opener = "open";
#else
    const char* opener = "xdg-open";
#endif
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return fail("browser: no file actions");
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // A browser that the opener starts may outlive the assistant: it must not keep the
    // listener, a NAS connection or any other descriptor of ours, even one a library opened
    // without close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    // The opener gets the signal state of a freshly started program, not the assistant's
    // handled SIGINT/SIGTERM/SIGHUP and ignored SIGPIPE.
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return fail("browser: no spawn attributes");
    }
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGHUP);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::string arg0(opener);
    std::string arg1(url);  // carries the session token
    const wipeOnExit urlGuard(arg1);
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, opener, &actions, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return fail(Error::system(rc, "browser: could not start the opener"));

    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return fail(Error::system(errno, "browser: wait failed"));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return fail("browser: opener failed");
    return {};
}

}  // namespace qv
