// One TCP connection attempt bounded by a time-out and the caller's context.
#pragma once

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/net_address.hpp"
#include "core/unique_fd.hpp"

namespace qv {

// One connection attempt. Failures carry the operating system's error number (Error::system);
// the end of the context returns the context's error. scope: the interface index a link-local
// IPv6 address belongs to (0 for none).
[[nodiscard]] Result<uniqueFd> tcpConnect(const Context& ctx, const netAddress& address, int port,
                                          Clock::duration timeout, unsigned scope = 0);

}  // namespace qv
