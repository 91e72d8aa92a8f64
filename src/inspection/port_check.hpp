// Whether a program on the NAS already listens on the helper port. Read from the kernel's socket
// tables, which every NAS has, not from a tool that may be missing.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "nas/remote.hpp"

namespace qv {

// The command that prints the kernel's TCP tables for IPv4 and IPv6 (a table that is missing,
// such as IPv6's on a NAS without it, is left out).
extern const std::string_view kListeningProbe;

// The local ports of the sockets in the LISTEN state in /proc/net/tcp or /proc/net/tcp6 text
// (both may follow one another; header lines and lines of another form are passed over).
std::set<int> listeningPorts(std::string_view tables);

// The user's sentence for a port a program already holds.
inline constexpr std::string_view kPortTakenTemplate =
    "Auf dem NAS belegt bereits ein anderes Programm den Port {port}; bitte einen anderen Port für "
    "Quorvia wählen.";
sentence portTakenMessage(int port);

// Refuses when something on the NAS listens on the port. ownContainerHolds: the port is
// published by a leftover container of this installer, which the run replaces, so the listener
// it leaves (Docker's proxy) is not counted; the check then passes without asking the NAS. A
// probe without an answer is no verdict: the container start still finds a taken port.
[[nodiscard]] Status checkPortFree(const Context& ctx, remote& nas, int port,
                                   bool ownContainerHolds = false);

}  // namespace qv
