// One installation at a time on a NAS: a lock that a run takes before its first write and gives
// back at its end. It belongs to the SSH connection the run works through, so a run whose
// connection is gone (an assistant killed, a computer switched off) holds nothing any more.
#pragma once

#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "nas/lock_cli.hpp"
#include "nas/remote.hpp"

namespace qv {

// The lock on the NAS: a symbolic link, made in one step, whose text names the process that
// serves the run's SSH connection ("<pid>:<start time>") in a folder only root may change.
inline constexpr std::string_view kInstallLockPath = "/var/run/quorvia-setup.lock";

// Refuses at once when a run on another connection that still lives holds the lock. Reads only.
[[nodiscard]] Status checkNoOtherInstallation(const Context& ctx, remote& nas,
                                              std::string_view lock = kInstallLockPath);
// Takes the lock for this connection; a lock whose connection is gone is taken over. Refuses
// when a living run of another connection holds it.
[[nodiscard]] Status takeInstallLock(const Context& ctx, remote& nas,
                                     std::string_view lock = kInstallLockPath);
// Gives the lock back when this connection holds it. A lock that cannot be given back goes with
// the connection.
void releaseInstallLock(const Context& ctx, remote& nas, std::string_view lock = kInstallLockPath);

}  // namespace qv
