// How a TCP connection to the NAS notices a dead link.
#pragma once

#include <chrono>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/tcp_connect.hpp"
#include "core/unique_fd.hpp"

namespace qv {

// How a connection to the NAS notices a peer that has gone away (power lost, Wi-Fi dropped):
// the operating system's keepalive probes while nothing is in flight, a bound on how long sent
// data may stay unacknowledged, and a message that needs no reply whenever the assistant has sent
// nothing for quietSend, so that there is always something for the NAS to acknowledge. A dead
// link then fails within about quietSend + unacknowledged. Tests shorten these through
// dialSettings.
struct linkWatch {
    Clock::duration keepIdle = std::chrono::seconds(15);
    Clock::duration keepInterval = std::chrono::seconds(5);
    int keepCount = 3;
    Clock::duration unacknowledged = std::chrono::seconds(45);
    Clock::duration quietSend = std::chrono::seconds(15);
};

// Sets the keepalive and unacknowledged-data limits of a connected TCP socket. Failures carry
// the operating system's error number.
[[nodiscard]] Status watchLink(int fd, const linkWatch& watch);

}  // namespace qv
