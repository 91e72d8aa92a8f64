// NAS addresses: resolution and the home-network rule (private or link-local addresses only).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"

namespace qv {

struct netAddress {
    int family = 0;                         // AF_INET or AF_INET6
    std::array<unsigned char, 16> bytes{};  // 4 used for IPv4

    std::string text() const;  // numeric form, without brackets
    bool operator==(const netAddress&) const = default;
};

// Parses a numeric IPv4 or IPv6 address.
[[nodiscard]] std::optional<netAddress> parseAddress(std::string_view text);

// Private (10/8, 172.16/12, 192.168/16, fc00::/7) or link-local unicast (169.254/16, fe80::/10).
bool isHomeAddress(const netAddress& a);

// The first home address in the resolver's order; later ones are never tried.
[[nodiscard]] std::optional<netAddress> firstHomeAddress(const std::vector<netAddress>& answers);

// All IPv4 and IPv6 addresses of a host name (an address literal is its own answer), within
// the context.
[[nodiscard]] Result<std::vector<netAddress>> resolveHost(const Context& ctx,
                                                          const std::string& host);

}  // namespace qv
