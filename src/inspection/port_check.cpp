// The helper port against the NAS's listening TCP sockets, before anything is written.
#include "inspection/port_check.hpp"

#include <charconv>
#include <vector>

#include "core/text.hpp"
#include "inspection/inspection_text.hpp"

namespace qv {

const std::string_view kListeningProbe =
    "for f in /proc/net/tcp /proc/net/tcp6; do [ -r \"$f\" ] && cat \"$f\"; done; true";

namespace {

// The kernel's code for a socket in the LISTEN state.
constexpr std::string_view kListenState = "0A";

}  // namespace

std::set<int> listeningPorts(std::string_view tables) {
    std::set<int> ports;
    for (std::string_view line : inspection::split(tables, '\n')) {
        // "  0: 00000000:1F90 00000000:0000 0A …": entry number, local address and port in
        // hexadecimal, remote address, state.
        const auto f = blankSeparatedFields(line);
        if (f.size() < 4 || !f[0].ends_with(':') || f[3] != kListenState)
            continue;
        const auto colon = f[1].rfind(':');
        if (colon == std::string_view::npos || colon + 1 >= f[1].size())
            continue;
        const std::string_view hex = f[1].substr(colon + 1);
        int port = 0;
        const auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), port, 16);
        if (ec != std::errc() || end != hex.data() + hex.size() || port <= 0 || port > 65535)
            continue;
        ports.insert(port);
    }
    return ports;
}

sentence portTakenMessage(int port) {
    return sentence(kPortTakenTemplate, {{"port", std::int64_t{port}}});
}

Status checkPortFree(const Context& ctx, remote& nas, int port, bool ownContainerHolds) {
    if (ownContainerHolds)
        return {};
    const RunResult r = nas.Run(ctx, kListeningProbe);
    if (!r.ok())
        return {};
    if (listeningPorts(r.output).contains(port))
        return fail(Error::templated(portTakenMessage(port), ErrorKind::PortTaken));
    return {};
}

}  // namespace qv
