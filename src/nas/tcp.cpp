// The link watch's socket options.
#include "nas/tcp.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "core/os_error.hpp"

namespace qv {

namespace {

// Rounds toward zero and then clamps, so 500 ms counts as 0 and becomes 1, while 15 s stays 15.
// The ceiling of 86400, one day, also makes the narrowing to int lossless.
int wholeSeconds(Clock::duration d) {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    return static_cast<int>(std::clamp<std::int64_t>(s, 1, 86400));
}

}  // namespace

Status watchLink(int fd, const linkWatch& watch) {
    struct option {
        int level, name, value;
        const char* what;
    };
    // Units differ between the branches: the default unacknowledged limit of 45 s is passed as 45
    // on Apple systems but as 45000 elsewhere, since TCP_USER_TIMEOUT counts milliseconds.
    // quietSend has no socket option here.
    const option options[] = {
        {SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE"},
#ifdef __APPLE__
        // The idle time is TCP_KEEPALIVE here, and TCP_RXT_CONNDROPTIME (in seconds) bounds
        // the time that sent data may stay unacknowledged.
        {IPPROTO_TCP, TCP_KEEPALIVE, wholeSeconds(watch.keepIdle), "TCP_KEEPALIVE"},
        {IPPROTO_TCP, TCP_RXT_CONNDROPTIME, wholeSeconds(watch.unacknowledged),
         "TCP_RXT_CONNDROPTIME"},
#else
        {IPPROTO_TCP, TCP_KEEPIDLE, wholeSeconds(watch.keepIdle), "TCP_KEEPIDLE"},
        {IPPROTO_TCP, TCP_USER_TIMEOUT,
         static_cast<int>(std::clamp<std::int64_t>(
             std::chrono::duration_cast<std::chrono::milliseconds>(watch.unacknowledged).count(), 1,
             86400000)),
         "TCP_USER_TIMEOUT"},
#endif
        {IPPROTO_TCP, TCP_KEEPINTVL, wholeSeconds(watch.keepInterval), "TCP_KEEPINTVL"},
        {IPPROTO_TCP, TCP_KEEPCNT, std::clamp(watch.keepCount, 1, 127), "TCP_KEEPCNT"},
    };
    // Stops at the first option the system refuses. Those set before it stay in force, and the
    // descriptor is left open for the caller.
    for (const option& o : options) {
        if (::setsockopt(fd, o.level, o.name, &o.value, sizeof o.value) != 0)
            return fail(osError(errno, std::string("setsockopt ") + o.what));
    }
    return {};
}

}  // namespace qv
