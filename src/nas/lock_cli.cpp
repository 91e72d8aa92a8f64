// The installation lock's commands. Its owner is the process that serves this SSH connection: the
// first process above the command that is neither a shell nor sudo (sshd's process for the
// connection, whatever the server calls it), named by its pid and its start time, so that a pid
// used again by another process does not keep an old lock alive.
#include "nas/lock_cli.hpp"

#include "core/shell.hpp"
#include "nas/folder_cli.hpp"

namespace qv::lockCli {

namespace {

// qv_owner prints "<pid>:<start time>" of the connection's process; qv_live tells whether the
// process a lock names still runs (a killed process that nobody reaped yet, a zombie, does not).
// Field 22 of /proc/PID/stat is the start time, the 20th after the command name, which ends at
// the last ")"; field 3, the first after it, is the state.
constexpr std::string_view kLockFunctions =
    "qv_owner() { p=$$; while [ \"$p\" -gt 1 ]; do s=$(cat \"/proc/$p/stat\") || return 1; "
    "c=${s#*\\(}; c=${c%\\)*}; set -f; set -- ${s##*\\) }; set +f; case $c in "
    "sh|ash|bash|dash|ksh|mksh|zsh|busybox|sudo|su|doas) p=$2 ;; *) printf '%s:%s' \"$p\" "
    "\"${20}\"; return 0 ;; esac; done; return 1; }; "
    "qv_live() { p=${1%%:*}; t=${1#*:}; case $p in ''|*[!0-9]*) return 1 ;; esac; "
    "s=$(cat \"/proc/$p/stat\" 2>/dev/null) || return 1; set -f; set -- ${s##*\\) }; set +f; "
    "case $1 in Z|X|x) return 1 ;; esac; [ \"${20}\" = \"$t\" ]; }; ";

std::string lockScript(std::string_view lock, std::string_view body) {
    return std::string(kLockFunctions) + "L=" + shellQuote(lock) + "; " + std::string(body);
}

}  // namespace

std::string check(std::string_view lock) {
    return lockScript(lock,
                      "held=$(readlink \"$L\" 2>/dev/null) || exit 0; me=$(qv_owner) || exit 0; "
                      "[ \"$held\" = \"$me\" ] || ! qv_live \"$held\" || printf busy");
}

std::string take(std::string_view lock) {
    // Only root may change the lock's folder, or another account could take or drop the lock.
    // A lock whose process is gone is moved aside and taken over only when it is still the one
    // seen, so that two attempts never both take it.
    return lockScript(
        lock, "(cd -P \"${L%/*}\" && " + folderCli::rootOnlyChain() +
                  ") || exit 1; me=$(qv_owner) || exit 1; if ln -s \"$me\" \"$L\" 2>/dev/null; "
                  "then printf taken; exit 0; fi; held=$(readlink \"$L\") || exit 1; "
                  "if [ \"$held\" = \"$me\" ]; then printf taken; exit 0; fi; "
                  "if qv_live \"$held\"; then printf busy; exit 0; fi; t=\"$L.stale.$$\"; "
                  "mv \"$L\" \"$t\" 2>/dev/null || { printf busy; exit 0; }; "
                  "seen=$(readlink \"$t\"); if [ \"$seen\" != \"$held\" ]; then "
                  "ln -s \"$seen\" \"$L\" 2>/dev/null; rm -f \"$t\"; printf busy; exit 0; fi; "
                  "rm -f \"$t\"; ln -s \"$me\" \"$L\" 2>/dev/null || { printf busy; exit 0; }; "
                  "printf taken");
}

std::string release(std::string_view lock) {
    return lockScript(lock,
                      "me=$(qv_owner) || exit 1; [ \"$(readlink \"$L\" 2>/dev/null)\" = \"$me\" ] "
                      "|| exit 0; rm -f \"$L\"");
}

}  // namespace qv::lockCli
