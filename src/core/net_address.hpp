// IP addresses as numbers, and what kind of address one is (loopback, link-local, private use …).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

struct netAddress {
    int family = 0;                         // AF_INET or AF_INET6
    std::array<unsigned char, 16> bytes{};  // 4 used for IPv4

    std::string text() const;  // numeric form, without brackets
    bool operator==(const netAddress&) const = default;
};

// Parses a numeric IPv4 or IPv6 address.
[[nodiscard]] std::optional<netAddress> parseAddress(std::string_view text);

// The kind of an address as written: an IPv4-mapped IPv6 address (::ffff:a.b.c.d) is of the kind
// its IPv6 form says (global), see unmapped().
enum class addressKind {
    unspecified,  // 0.0.0.0, ::
    broadcast,    // 255.255.255.255
    loopback,     // 127/8, ::1
    multicast,    // 224/4, ff00::/8
    linkLocal,    // 169.254/16, fe80::/10
    privateUse,   // 10/8, 172.16/12, 192.168/16, fc00::/7
    global,       // everything else
};
addressKind classify(const netAddress& a);

// The IPv4 address inside an IPv4-mapped IPv6 address; any other address unchanged.
netAddress unmapped(const netAddress& a);

// Private or link-local unicast, an IPv4-mapped address by its IPv4 form: the addresses of the
// home network.
bool isHomeAddress(const netAddress& a);

// A link-local IPv6 address (fe80::/10), which needs an interface to be reached.
bool isLinkLocal6(const netAddress& a);

}  // namespace qv
