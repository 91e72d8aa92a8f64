// The installation lock on the NAS. Its owner is the process that serves this SSH connection: the
// first process above the command that is neither a shell nor sudo (sshd's process for the
// connection, whatever the server calls it), named by its pid and its start time, so that a pid
// used again by another process does not keep an old lock alive.
#include "install/install_lock.hpp"

#include "core/text.hpp"
#include "nas/lock_cli.hpp"

namespace qv {

namespace {

constexpr const char* kBusyMessage =
    "Auf diesem NAS läuft bereits eine Installation; bitte warten, bis sie beendet ist, und die "
    "Einrichtung danach erneut starten.";
constexpr const char* kLockFailed =
    "Die Installation konnte auf dem NAS nicht gegen eine gleichzeitige zweite gesichert werden; "
    "bitte die SSH-Verbindung prüfen und die Einrichtung erneut starten.";

}  // namespace

Status checkNoOtherInstallation(const Context& ctx, remote& nas, std::string_view lock) {
    RunResult run = nas.Run(ctx, lockCli::check(lock));
    if (run.ok() && trimAsciiSpace(run.output) == "busy")
        return fail(kBusyMessage);
    // A NAS that cannot be asked is left to the lock itself, which the run takes before it
    // writes.
    return {};
}

Status takeInstallLock(const Context& ctx, remote& nas, std::string_view lock) {
    RunResult run = nas.Run(ctx, lockCli::take(lock));
    if (!run.ok())
        return fail(kLockFailed);
    const std::string_view said = trimAsciiSpace(run.output);
    if (said == "busy")
        return fail(kBusyMessage);
    if (said != "taken")
        return fail(kLockFailed);
    return {};
}

void releaseInstallLock(const Context& ctx, remote& nas, std::string_view lock) {
    (void)nas.Run(ctx, lockCli::release(lock));
}

}  // namespace qv
