// Non-blocking connect with a wake-up descriptor for the context's end.
#include "core/tcp_connect.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "core/os_error.hpp"

namespace qv {

// Opens a TCP connection and gives up early when the context ends. The socket starts non-blocking,
// so the loop can poll it together with an eventfd that the context's callback writes to. Once
// connected, the socket is made blocking and returned.
Result<uniqueFd> tcpConnect(const Context& ctx, const netAddress& address, int port,
                            Clock::duration timeout, unsigned scope) {
    if (auto e = ctx.err())
        return fail(*e);
    // Brackets keep an IPv6 address apart from the port, as in [fe80::1]:22.
    std::string target = address.family == AF_INET6 ? "[" + address.text() + "]" : address.text();
    target += ":" + std::to_string(port);
    const std::string what = "dial tcp " + target;

    sockaddr_storage ss{};
    socklen_t len = 0;
    if (address.family == AF_INET) {
        auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
        sa->sin_family = AF_INET;
        sa->sin_port = htons(static_cast<uint16_t>(port));
        std::memcpy(&sa->sin_addr, address.bytes.data(), 4);
        len = sizeof(sockaddr_in);
    } else {
        auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
        sa->sin6_family = AF_INET6;
        sa->sin6_port = htons(static_cast<uint16_t>(port));
        std::memcpy(&sa->sin6_addr, address.bytes.data(), 16);
        sa->sin6_scope_id = scope;
        len = sizeof(sockaddr_in6);
    }

    uniqueFd sock(::socket(address.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (sock.get() < 0)
        return fail(osError(errno, what));
    if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        // EINPROGRESS is the normal answer of a non-blocking connect; an immediate success skips
        // the wait.
        if (errno != EINPROGRESS)
            return fail(osError(errno, what));
        uniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
        if (wake.get() < 0)
            return fail(osError(errno, what));
        int wfd = wake.get();
        // The write makes wfd readable and so ends a running poll. reg is declared after wake and
        // thus destroyed before it; keep that order, as the callback uses the descriptor.
        DoneRegistration reg = ctx.onDone([wfd] {
            std::uint64_t one = 1;
            ssize_t n = ::write(wfd, &one, sizeof one);
            (void)n;
        });
        // A fixed end time keeps interrupted or repeated polls from extending the timeout.
        const Clock::time_point until = Clock::now() + timeout;
        for (;;) {
            // Checked before each poll, which also catches a context that ended before the
            // callback was registered.
            if (auto e = ctx.err())
                return fail(*e);
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            if (left.count() <= 0)
                return fail(osError(ETIMEDOUT, what));
            pollfd fds[2] = {{sock.get(), POLLOUT, 0}, {wfd, POLLIN, 0}};
            // The cap keeps the value within int; a timeout of 90 seconds simply takes a second
            // round.
            int n = ::poll(fds, 2, static_cast<int>(std::min<std::int64_t>(left.count(), 60000)));
            if (n < 0 && errno != EINTR)
                return fail(osError(errno, what));
            // Errors on the socket end the wait too; a wake-up alone goes round to the context
            // check.
            if (n > 0 && fds[0].revents)
                break;
        }
        // A ready socket only shows that the attempt is over; SO_ERROR tells how it ended, 0
        // meaning connected.
        int err = 0;
        socklen_t elen = sizeof err;
        if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &elen) != 0)
            err = errno;
        if (err != 0)
            return fail(osError(err, what));
    }
    // Its users (the SSH library among them) read and write it blocking.
    int flags = ::fcntl(sock.get(), F_GETFL);
    if (flags < 0 || ::fcntl(sock.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return fail(osError(errno, what));
    }
    // Small writes go out without waiting to be gathered; the result is ignored, as the connection
    // works without this option.
    int one = 1;
    ::setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return sock;
}

}  // namespace qv
