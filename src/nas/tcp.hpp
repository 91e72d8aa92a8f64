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

// One connection attempt. Failures carry the operating system's error number (Error::system);
// the end of the context returns the context's error. scope: the interface index a link-local
// IPv6 address belongs to (0 for none).
[[nodiscard]] Result<uniqueFd> tcpConnect(const Context& ctx, const netAddress& address, int port,
                                          Clock::duration timeout, unsigned scope = 0);

}  // namespace qv
