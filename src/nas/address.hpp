// NAS addresses: resolution, and the choice of a home-network address (private or link-local).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/net_address.hpp"

namespace qv {

// The first home address in the resolver's order; later ones are never tried.
[[nodiscard]] std::optional<netAddress> firstHomeAddress(const std::vector<netAddress>& answers);

// All IPv4 and IPv6 addresses of a host name (an address literal is its own answer), within
// the context.
[[nodiscard]] Result<std::vector<netAddress>> resolveHost(const Context& ctx,
                                                          const std::string& host);

}  // namespace qv
