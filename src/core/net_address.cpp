// Address parsing and classification.
#include "core/net_address.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>

namespace qv {

// Converts addresses between text and network-order bytes and sorts them into kinds by their
// leading bits. parseAddress tries IPv4 before IPv6 and sets family, which decides how the other
// functions read the bytes. classify takes an address as written, so isHomeAddress sends it
// through unmapped first.
std::string netAddress::text() const {
    char buf[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(family, bytes.data(), buf, sizeof buf);
    return buf;
}

std::optional<netAddress> parseAddress(std::string_view text) {
    // inet_pton needs a terminated string, which a string_view does not promise.
    std::string s(text);
    netAddress a;
    if (::inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
        a.family = AF_INET;
        return a;
    }
    if (::inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
        a.family = AF_INET6;
        return a;
    }
    return std::nullopt;
}

addressKind classify(const netAddress& a) {
    const auto& b = a.bytes;
    if (a.family == AF_INET6) {
        static constexpr unsigned char zero[16] = {};
        if (std::memcmp(b.data(), zero, 16) == 0)
            return addressKind::unspecified;
        if (std::memcmp(b.data(), zero, 15) == 0 && b[15] == 1)
            return addressKind::loopback;
        if (b[0] == 0xff)
            return addressKind::multicast;
        // Ten bits are fixed, the first byte and the top two bits of the second, so fe80 to febf
        // match.
        if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80)
            return addressKind::linkLocal;
        if ((b[0] & 0xfe) == 0xfc)
            return addressKind::privateUse;
        return addressKind::global;
    }
    if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0)
        return addressKind::unspecified;
    if (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255)
        return addressKind::broadcast;
    if (b[0] == 127)
        return addressKind::loopback;
    if ((b[0] & 0xf0) == 224)
        return addressKind::multicast;
    if (b[0] == 169 && b[1] == 254)
        return addressKind::linkLocal;
    // The mask keeps the upper half of the second byte: 172.31 matches because 31 & 0xf0 is 16,
    // 172.32 does not.
    if (b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168))
        return addressKind::privateUse;
    return addressKind::global;
}

netAddress unmapped(const netAddress& a) {
    static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (a.family != AF_INET6 || std::memcmp(a.bytes.data(), mapped, sizeof mapped) != 0)
        return a;
    // The twelve unused bytes stay zero, so the result equals the same address parsed from IPv4
    // text.
    netAddress v4;
    v4.family = AF_INET;
    std::memcpy(v4.bytes.data(), a.bytes.data() + 12, 4);
    return v4;
}

bool isHomeAddress(const netAddress& a) {
    const netAddress u = unmapped(a);
    // classify reads every family but AF_INET6 as IPv4, so an unset family has to be refused
    // before it.
    if (u.family != AF_INET && u.family != AF_INET6)
        return false;
    const addressKind k = classify(u);
    return k == addressKind::privateUse || k == addressKind::linkLocal;
}

bool isLinkLocal6(const netAddress& a) {
    return a.family == AF_INET6 && classify(a) == addressKind::linkLocal;
}

}  // namespace qv
