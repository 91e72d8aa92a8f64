// Finding the docker client on the NAS and checking processor and daemon.
#pragma once

#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/platform.hpp"
#include "nas/remote.hpp"

namespace qv {

// The script that finds the docker client and prints its path and the processor name.
// Everything it finds outside the shell's own lookup runs as root later, so a fixed candidate
// counts only when nobody but root can have put it there: the file and every folder above it,
// after following links (the links' own folders included), belong to root and are writable by
// neither group nor others. That keeps out a client planted in a share's .qpkg folder, which
// the share pattern would otherwise find before the system volume's. Where the NAS records
// Container Station's install folder (QNAP's getcfg), that one is tried before the shares.
// Only ls -ldn, readlink and cd -P are used, which dash, bash and BusyBox ash with the NAS's
// own tools all have.
inline constexpr std::string_view kDiscoveryScript =
    "d=$(command -v docker 2>/dev/null || true)\n"
    "rootonly() {\n"
    " x=$1\n"
    " while :; do\n"
    "  set -f\n"
    "  set -- $(ls -ldn \"$x\" 2>/dev/null)\n"
    "  set +f\n"
    "  [ \"${3-}\" = 0 ] || return 1\n"
    "  case $1 in ?????w*|????????w*) return 1;; esac\n"
    "  [ \"$x\" != / ] || return 0\n"
    "  x=${x%/*}\n"
    "  [ -n \"$x\" ] || x=/\n"
    " done\n"
    "}\n"
    "trusted() {\n"
    " f=$1 n=0\n"
    " while :; do\n"
    "  r=$(cd -P \"${f%/*}/\" 2>/dev/null && pwd -P) && rootonly \"$r\" || return 1\n"
    "  [ -h \"$f\" ] || break\n"
    "  n=$((n+1))\n"
    "  [ \"$n\" -le 8 ] || return 1\n"
    "  l=$(readlink \"$f\" 2>/dev/null) || return 1\n"
    "  case $l in /*) f=$l;; *) f=$r/$l;; esac\n"
    " done\n"
    " [ -f \"$f\" ] && rootonly \"$r/${f##*/}\"\n"
    "}\n"
    "if [ -z \"$d\" ]; then\n"
    " s=\n"
    " if command -v getcfg >/dev/null 2>&1; then s=$(getcfg container-station Install_Path -f "
    "/etc/config/qpkg.conf 2>/dev/null); fi\n"
    " case $s in /*) s=$s/bin/docker;; *) s=;; esac\n"
    " for p in /usr/local/bin/docker /usr/bin/docker "
    "/var/packages/ContainerManager/target/usr/bin/docker "
    "/var/packages/Docker/target/usr/bin/docker ${s:+\"$s\"} "
    "/share/*/.qpkg/container-station/bin/docker; do\n"
    "  if [ -x \"$p\" ] && trusted \"$p\"; then d=$p; break; fi\n"
    " done\n"
    "fi\n"
    "[ -n \"$d\" ] || exit 21\n"
    "printf '%s\\n' \"$d\"\n"
    "uname -m";

// Returns the absolute docker path on the NAS, after checking the processor and that the
// daemon answers.
// A missing client fails with ErrorKind::NoContainerApp, naming every make's container app.
[[nodiscard]] Result<std::string> discover(const Context& ctx, remote& nas);

// The missing-container-app sentence for a known make: only that make's app is named.
[[nodiscard]] std::string noContainerAppMessage(nasPlatform platform);

}  // namespace qv
