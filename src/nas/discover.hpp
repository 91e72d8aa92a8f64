// Finding the docker client on the NAS and checking processor and daemon.
#pragma once

#include <string>
#include <string_view>

#include "core/context.hpp"
#include "nas/remote.hpp"

namespace qv {

// The script that finds the docker client and prints its path and the processor name.
inline constexpr std::string_view kDiscoveryScript =
    "d=$(command -v docker 2>/dev/null || true)\n"
    "if [ -z \"$d\" ]; then\n"
    " for p in /usr/local/bin/docker /usr/bin/docker "
    "/var/packages/ContainerManager/target/usr/bin/docker "
    "/var/packages/Docker/target/usr/bin/docker "
    "/share/*/.qpkg/container-station/bin/docker; do\n"
    "  if [ -x \"$p\" ]; then d=$p; break; fi\n"
    " done\n"
    "fi\n"
    "[ -n \"$d\" ] || exit 21\n"
    "printf '%s\\n' \"$d\"\n"
    "uname -m";

// Returns the absolute docker path on the NAS, after checking the processor and that the
// daemon answers.
[[nodiscard]] Result<std::string> discover(const Context& ctx, remote& nas);

}  // namespace qv
