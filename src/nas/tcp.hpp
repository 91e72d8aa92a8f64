// TCP connections to the NAS: an owned socket and a connect attempt bounded by a time-out and
// the caller's context.
#pragma once

#include <chrono>
#include <utility>

#include "core/context.hpp"
#include "core/error.hpp"
#include "nas/address.hpp"

namespace qv {

// Owns a file descriptor and closes it.
class uniqueFd {
  public:
    uniqueFd() = default;
    explicit uniqueFd(int fd) : fd_(fd) {}
    uniqueFd(uniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    uniqueFd& operator=(uniqueFd&& o) noexcept;
    uniqueFd(const uniqueFd&) = delete;
    uniqueFd& operator=(const uniqueFd&) = delete;
    ~uniqueFd() { reset(); }

    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset();

  private:
    int fd_ = -1;
};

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

// One connection attempt. Failures carry the operating system's error number (Error::system);
// the end of the context returns the context's error. scope: the interface index a link-local
// IPv6 address belongs to (0 for none).
[[nodiscard]] Result<uniqueFd> tcpConnect(const Context& ctx, const netAddress& address, int port,
                                          Clock::duration timeout, unsigned scope = 0);

}  // namespace qv
