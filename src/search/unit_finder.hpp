// Finding NAS units on the home network: one-shot DNS-SD queries over multicast DNS from an
// ephemeral port on every suitable interface (no daemon, port 5353 stays free), then per unit
// the SSH banner probe and, for a file server without a make, the UGREEN heartbeat check.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/net_address.hpp"
#include "search/unit_book.hpp"

namespace qv {

using namespace std::chrono_literals;

// One network interface with its addresses, as the search sees it.
struct netInterface {
    std::string name;
    unsigned index = 0;
    bool up = false;
    bool multicast = false;
    bool pointToPoint = false;
    bool loopback = false;
    std::vector<netAddress> addresses;
    std::vector<unsigned> prefixes;  // the prefix length of each address (none: the address alone)
};

// True for an interface the search sends on: up, multicast-capable, neither loopback nor
// point-to-point, and not a container or tunnel interface.
bool searchable(const netInterface& i);

// True when sender lies in the subnet of one of the interface's addresses, or is an IPv6
// link-local address (on the link by its kind). A reply from anywhere else did not come from a
// device on the link, whatever its source address claims.
bool onLink(const netInterface& i, const netAddress& sender);

// The computer's interfaces (getifaddrs), all of them.
[[nodiscard]] std::vector<netInterface> listInterfaces();

// Times and ports of a search; tests shorten the times and move the ports.
struct finderSettings {
    std::vector<Clock::duration> sendAt{0s, 1s, 3s};
    Clock::duration listen = 3500ms;  // from the start; replies after that are not read
    int mdnsPort = 5353;
    int sshPort = 22;
    Clock::duration sshWait = 3s;
    int heartbeatPort = 9999;
    Clock::duration heartbeatWait = 2s;
};

// The whole search: the units of nasUnits (those with a NAS make and the plain file servers
// without one, sorted by name; printers and other devices are left out), heard from senders on
// the link that received them, all of them: the caller cuts the list with shortList once it
// knows which are known. Failures only when no interface could be used at all.
[[nodiscard]] Result<std::vector<nasUnit>> findUnits(const Context& ctx,
                                                     const finderSettings& settings = {});

// true: an "SSH-" banner was read within the wait; false: the connection was refused;
// nothing: no answer (time-out, other errors, another banner).
std::optional<bool> probeSsh(const Context& ctx, const netAddress& address, unsigned scope,
                             int port, Clock::duration wait);

// True when GET /ugreen/v1/verify/heartbeat answers 200 with code 200 and msg "success".
bool ugreenHeartbeat(const Context& ctx, const netAddress& address, unsigned scope, int port,
                     Clock::duration wait);

}  // namespace qv
