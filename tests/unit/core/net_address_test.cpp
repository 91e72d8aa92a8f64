// Address kinds and the home-network rule, the one classification every floor uses.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "core/net_address.hpp"

namespace qv {
namespace {

// Parses one address text per row and checks three answers about it: its kind, whether it counts
// as home network, and whether it is an IPv6 link-local address. Many rows sit just inside or just
// outside a range, so a prefix that is a bit too wide or too narrow fails a row by name. The
// checks after the table cover unmapping, the default-made address, refused spellings and the text
// form.
TEST(NetAddress, KindsAndTheHomeNetworkRule) {
    struct row {
        const char* text;
        addressKind kind;
        bool home;
        bool linkLocal6;
    };
    const row rows[] = {
        {"0.0.0.0", addressKind::unspecified, false, false},
        {"0.0.0.1", addressKind::global, false, false},
        {"255.255.255.255", addressKind::broadcast, false, false},
        {"255.255.255.254", addressKind::global, false, false},
        {"127.0.0.1", addressKind::loopback, false, false},
        {"127.255.0.9", addressKind::loopback, false, false},
        {"224.0.0.251", addressKind::multicast, false, false},
        {"239.255.255.250", addressKind::multicast, false, false},
        {"240.0.0.1", addressKind::global, false, false},
        {"169.254.1.1", addressKind::linkLocal, true, false},
        {"169.253.1.1", addressKind::global, false, false},
        {"10.0.0.1", addressKind::privateUse, true, false},
        {"172.15.0.1", addressKind::global, false, false},
        {"172.16.0.1", addressKind::privateUse, true, false},
        {"172.31.255.1", addressKind::privateUse, true, false},
        {"172.32.0.1", addressKind::global, false, false},
        {"192.168.1.1", addressKind::privateUse, true, false},
        {"192.169.1.1", addressKind::global, false, false},
        {"100.64.0.1", addressKind::global, false, false},
        {"8.8.8.8", addressKind::global, false, false},
        {"::", addressKind::unspecified, false, false},
        {"::1", addressKind::loopback, false, false},
        {"ff02::fb", addressKind::multicast, false, false},
        {"fe80::1", addressKind::linkLocal, true, true},
        {"febf::1", addressKind::linkLocal, true, true},
        {"fec0::1", addressKind::global, false, false},
        {"fc00::1", addressKind::privateUse, true, false},
        {"fdff::1", addressKind::privateUse, true, false},
        {"2001:db8::1", addressKind::global, false, false},
        // IPv4-mapped: global as written, home by the IPv4 address inside.
        {"::ffff:192.168.1.1", addressKind::global, true, false},
        {"::ffff:169.254.1.1", addressKind::global, true, false},
        {"::ffff:8.8.8.8", addressKind::global, false, false},
    };
    for (const row& r : rows) {
        // The assertion has to come first, because the checks below dereference the result.
        const auto a = parseAddress(r.text);
        ASSERT_TRUE(a) << r.text;
        EXPECT_EQ(classify(*a), r.kind) << r.text;
        EXPECT_EQ(isHomeAddress(*a), r.home) << r.text;
        EXPECT_EQ(isLinkLocal6(*a), r.linkLocal6) << r.text;
    }
    EXPECT_EQ(unmapped(*parseAddress("::ffff:10.1.2.3")), *parseAddress("10.1.2.3"));
    // An address that is not IPv4-mapped comes back unchanged.
    EXPECT_EQ(unmapped(*parseAddress("fe80::1")), *parseAddress("fe80::1"));
    EXPECT_FALSE(isHomeAddress(netAddress{}));
    EXPECT_FALSE(parseAddress("10.0.0"));
    // Brackets belong to the URL form of an address and must be removed before parsing.
    EXPECT_FALSE(parseAddress("[fe80::1]"));
    EXPECT_EQ(parseAddress("fe80::0001")->text(), "fe80::1");
}

}  // namespace
}  // namespace qv
