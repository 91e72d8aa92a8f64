// Reading DNS-SD replies and merging them into NAS units: crafted messages as responders send
// them, broken ones, and the bounds against noisy senders.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>

#include "core/utf8.hpp"
#include "search/mdns.hpp"
#include "search/unit_book.hpp"
#include "search/unit_finder.hpp"
#include "unit/search/mdns_packet.hpp"

namespace qv {
namespace {

using qvtest::dnsMessage;

// Crafted messages go through readMdnsReply, and the resulting records into a unitBook together
// with the sender's address and the number of the link; the tests then compare what units() lists.
// The Synology reply built here is the shared good message: it is read as it stands, damaged in
// several ways, and mixed with other senders' replies. The last two tests need no message and
// check which interfaces are searched and which senders count as being on a link.
std::vector<std::uint8_t> synologyReply() {
    dnsMessage m;
    m.ptr("_http._tcp.local", "Keller-DS._http._tcp.local");
    m.srv("Keller-DS._http._tcp.local", "keller-ds.local", 5000);
    m.txt("Keller-DS._http._tcp.local",
          {"vendor=Synology", "model=DS920+", "serial=2020ABC", "admin_port=5000",
           "secure_admin_port=5001", "mac_address=00:11:32:aa:bb:cc|00:11:32:aa:bb:cd"});
    m.a("keller-ds.local", 10, 78, 1, 2);
    m.aaaa("keller-ds.local", {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0x11, 0x32, 0xff, 0xfe, 0, 0, 1});
    m.a("keller-ds.local", 203, 0, 113, 9);  // not of the home network: never offered
    return m.bytes();
}

// Pass only text that parses: the result is dereferenced without a check.
netAddress addr(const char* text) {
    return *parseAddress(text);
}

TEST(MdnsQuery, AsksForEveryServiceTypeOnce) {
    const auto q = mdnsQuery(0xbeef);
    ASSERT_GE(q.size(), 12u);
    EXPECT_EQ(q[0], 0xbe);
    EXPECT_EQ(q[1], 0xef);
    EXPECT_EQ(q[2] & 0x80, 0) << "a query, not a reply";
    // The question count, high byte first. It is a fixed figure, so a change to the number of
    // services asked for must change it too.
    EXPECT_EQ((q[4] << 8) | q[5], 5);
    // Each service's first label, then "_tcp.local" or a pointer to an earlier copy of it,
    // then type PTR and class IN.
    const std::string wire(q.begin(), q.end());
    for (std::string_view service : kMdnsServices) {
        const std::string label(service.substr(0, service.find('.')));
        const std::string start = std::string(1, static_cast<char>(label.size())) + label;
        // Searching with the length byte in front keeps a service label from matching inside a
        // longer one.
        const auto at = wire.find(start);
        ASSERT_NE(at, std::string::npos) << service;
        const std::string rest = wire.substr(at + start.size());
        // The explicit length of 16 is needed because the literal contains NUL bytes. In the other
        // form the pointer takes two bytes, so type and class start at offset 2.
        EXPECT_TRUE(rest.starts_with(std::string("\x04_tcp\x05local\0\0\x0c\0\x01", 16)) ||
                    (static_cast<unsigned char>(rest[0]) >= 0xc0 &&
                     rest.substr(2, 4) == std::string("\0\x0c\0\x01", 4)))
            << service;
    }
}

TEST(MdnsReply, ReadsEveryKindOfRecord) {
    const auto records = readMdnsReply(synologyReply());
    ASSERT_EQ(records.size(), 6u);
    EXPECT_EQ(records[0].type, mdnsRecord::kind::ptr);
    EXPECT_EQ(joinLabels(records[0].owner), "_http._tcp.local");
    EXPECT_EQ(joinLabels(records[0].target), "Keller-DS._http._tcp.local");
    EXPECT_EQ(records[1].type, mdnsRecord::kind::srv);
    EXPECT_EQ(records[1].port, 5000);
    EXPECT_EQ(joinLabels(records[1].target), "keller-ds.local");
    EXPECT_EQ(records[2].type, mdnsRecord::kind::txt);
    EXPECT_EQ(records[2].texts.size(), 6u);
    EXPECT_EQ(records[2].texts[1], "model=DS920+");
    EXPECT_EQ(records[3].address, addr("10.78.1.2"));
    EXPECT_EQ(records[4].address, addr("fe80::11:32ff:fe00:1"));
}

// Each variant carries one flaw, and each must yield no records at all, not the part that was
// still readable.
TEST(MdnsReply, IgnoresWhatIsNoUsableReply) {
    auto good = synologyReply();
    auto query = good;
    query[2] &= 0x7f;  // the response flag taken off
    auto refused = good;
    refused[3] |= 0x05;  // REFUSED
    // The last record ends in four address bytes after a two-byte length, so cutting seven bytes
    // also takes one byte of its TTL. The five records before it are intact and must be dropped
    // all the same.
    auto truncated = std::vector<std::uint8_t>(good.begin(), good.begin() + good.size() - 7);
    auto lying = good;
    // Byte 7 is the low byte of the answer count, which really is 3, so the reader runs out of
    // data long before the 200th record.
    lying[7] = 200;  // claims 200 answers
    auto loop = dnsMessage().bytes();
    loop[7] = 1;  // one answer whose name points at itself
    // The header is 12 bytes long, so a pointer to offset 12 leads back to itself; a reader that
    // follows pointers without a bound would never return.
    loop.insert(loop.end(), {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 10, 0, 0, 1});
    auto oversized = good;
    // The good reply stays in front and zeros pad it to one byte above the limit.
    oversized.resize(kMdnsMaxReply + 1, 0);
    for (const auto* m : {&query, &refused, &truncated, &lying, &loop, &oversized})
        EXPECT_TRUE(readMdnsReply(*m).empty());
    EXPECT_TRUE(readMdnsReply({}).empty());
}

// Too many records or texts shorten the result to the limit, unlike an oversized message, which is
// refused whole. The 100 address records take 25 bytes each, 2512 with the header, and this must
// stay within kMdnsMaxReply for the record limit to be what is tested.
TEST(MdnsReply, BoundsRecordsAndTexts) {
    dnsMessage many;
    for (int i = 0; i < 100; ++i)
        many.a("box.local", 10, 78, 0, static_cast<std::uint8_t>(i));
    EXPECT_EQ(readMdnsReply(many.bytes()).size(), kMdnsMaxRecords);

    dnsMessage texts;
    texts.txt("x._smb._tcp.local", std::vector<std::string>(100, "k=v"));
    const auto r = readMdnsReply(texts.bytes());
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].texts.size(), kMdnsMaxTexts);
}

TEST(UnitBook, MakeModelAndAddressesPerKnownMake) {
    unitBook book;
    book.add(readMdnsReply(synologyReply()), addr("10.78.1.2"), 3);

    dnsMessage qnap;
    qnap.ptr("_qdiscover._tcp.local", "Buero-NAS._qdiscover._tcp.local");
    qnap.srv("Buero-NAS._qdiscover._tcp.local", "buero-nas.local", 443);
    // All fields sit in one text separated by commas, unlike the Synology reply with one field per
    // text. Both model and displayModel are present, and displayModel must win.
    qnap.txt("Buero-NAS._qdiscover._tcp.local",
             {"accessType=https,accessPort=443,model=TS-X64,displayModel=TS-464C,fwVer=5.1.0"});
    // A second instance on the same host, with a hardware address in its name. It must neither
    // become a unit of its own nor replace the name "Buero-NAS".
    qnap.ptr("_workstation._tcp.local", "buero-nas [24:5e:be:00:00:01]._workstation._tcp.local");
    qnap.srv("buero-nas [24:5e:be:00:00:01]._workstation._tcp.local", "buero-nas.local", 9);
    qnap.a("buero-nas.local", 10, 78, 2, 2);
    book.add(readMdnsReply(qnap.bytes()), addr("10.78.2.2"), 4);

    dnsMessage qnapPlain;  // no displayModel: the model field
    qnapPlain.srv("Alt._qdiscover._tcp.local", "alt.local", 443);
    qnapPlain.txt("Alt._qdiscover._tcp.local", {"accessType=http,model=TS-X53"});
    qnapPlain.a("alt.local", 192, 168, 5, 5);
    book.add(readMdnsReply(qnapPlain.bytes()), addr("192.168.5.5"), 4);

    const auto units = book.units();
    // The replies were added in the order Keller-DS, Buero-NAS, Alt, so the indexes below rely on
    // units() sorting by name.
    ASSERT_EQ(units.size(), 3u);
    EXPECT_EQ(units[0].name, "Alt");
    EXPECT_EQ(units[0].platform, qv::nasPlatform::qnap);
    EXPECT_EQ(units[0].model, "TS-X53");
    EXPECT_EQ(units[1].name, "Buero-NAS");
    EXPECT_EQ(units[1].platform, qv::nasPlatform::qnap);
    EXPECT_EQ(units[1].model, "TS-464C");
    EXPECT_EQ(units[1].host, "buero-nas.local");
    EXPECT_EQ(units[2].name, "Keller-DS");
    EXPECT_EQ(units[2].platform, qv::nasPlatform::synology);
    EXPECT_EQ(units[2].model, "DS920+");
    ASSERT_EQ(units[2].addresses.size(), 2u);
    EXPECT_EQ(units[2].addresses[0], addr("10.78.1.2"));
    EXPECT_EQ(units[2].addresses[1].family, AF_INET6);
}

// The link number is part of what tells units apart: three identical replies on link 3 stay one
// unit, while the same names on link 5 make a second.
TEST(UnitBook, MergesRepeatsAndKeepsNamesakesOnOtherLinksApart) {
    unitBook book;
    for (int i = 0; i < 3; ++i)
        book.add(readMdnsReply(synologyReply()), addr("10.78.1.2"), 3);
    dnsMessage twin;  // the same instance and host name, heard on another link
    twin.srv("Keller-DS._smb._tcp.local", "keller-ds.local", 445);
    twin.a("keller-ds.local", 10, 78, 9, 2);
    book.add(readMdnsReply(twin.bytes()), addr("10.78.9.2"), 5);
    const auto units = book.units();
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[0].name, "Keller-DS");
    EXPECT_EQ(units[1].name, "Keller-DS");
    EXPECT_EQ(units[0].addresses.front(), addr("10.78.1.2"));
    EXPECT_EQ(units[1].addresses.front(), addr("10.78.9.2"));
    EXPECT_EQ(units[0].addresses.size(), 2u) << "repeated records not doubled";
}

// Every flood reply uses two entries of its sender's share, one for the instance and one for the
// host name, hence kMaxPerSender / 2 units. The 400 rounds must stay above that figure, or the
// limit is never reached.
TEST(UnitBook, NoisySenderCannotCrowdOutTheOthers) {
    unitBook book;
    for (int i = 0; i < 400; ++i) {
        dnsMessage m;
        const std::string inst = "flood" + std::to_string(i) + "._smb._tcp.local";
        m.srv(inst, "flood" + std::to_string(i) + ".local", 445);
        m.a("flood" + std::to_string(i) + ".local", 10, 78, 7, 7);
        book.add(readMdnsReply(m.bytes()), addr("10.78.7.7"), 3);
    }
    // Comes last and on the same link as the flood, so it is listed only if the limit counts per
    // sender and not per link or by order of arrival.
    book.add(readMdnsReply(synologyReply()), addr("10.78.1.2"), 3);
    const auto units = book.units();
    // The flooding sender keeps its first share (an instance and a host name per unit) and not
    // one entry more; the other sender is listed in full.
    ASSERT_EQ(units.size(), 1u + unitBook::kMaxPerSender / 2);
    const auto synology = std::find_if(units.begin(), units.end(), [](const nasUnit& u) {
        return u.platform == qv::nasPlatform::synology;
    });
    ASSERT_NE(synology, units.end());
    EXPECT_EQ(synology->addresses.front(), addr("10.78.1.2"));
    for (const nasUnit& u : units) {
        // Skips the Synology unit by its place in the vector, since synology is an iterator into
        // units.
        if (&u != &*synology) {
            EXPECT_TRUE(u.name.starts_with("flood")) << u.name;
        }
    }
}

TEST(UnitBook, ShownTextsAreCleanAndBounded) {
    unitBook book;
    dnsMessage m;
    m.srv(std::string("Bad\x01\x1b[31m\xff") + "._smb._tcp.local", "bad.local", 445);
    m.a("bad.local", 10, 78, 3, 3);
    book.add(readMdnsReply(m.bytes()), addr("10.78.3.3"), 3);
    const auto units = book.units();
    ASSERT_EQ(units.size(), 1u);
    // The two control bytes vanish, the printable rest of the escape sequence stays as plain text,
    // and the invalid byte 0xff becomes U+FFFD, which is EF BF BD in UTF-8.
    EXPECT_EQ(units[0].name, "Bad[31m\xEF\xBF\xBD");
    EXPECT_EQ(displayText(std::string(100, 'x'), 63).size(), 63u);
    // The limit counts bytes but never splits a character: of two two-byte characters only the
    // first fits into 3 bytes, so the result has 2.
    EXPECT_EQ(displayText("\xC3\xA4\xC3\xA4", 3), "\xC3\xA4");
}

TEST(UnitBook, ShownTextsLoseInvisibleAndDirectionChangingCharacters) {
    // Each character in UTF-8 between "DS" and "920": removed, or kept as the neighbours of the
    // removed ranges are.
    struct row {
        char32_t cp;
        bool kept;
    };
    // The kept code points mark the edges: 0x200A and 0x2010 enclose the first removed range,
    // 0x202F follows the second, and 0x2065 and 0x206A enclose the third. A range widened or
    // narrowed by one at these edges fails a row.
    const row rows[] = {
        {0x200A, true},  {0x200B, false}, {0x200C, false}, {0x200D, false}, {0x200E, false},
        {0x200F, false}, {0x2010, true},  {0x2029, false}, {0x202A, false}, {0x202B, false},
        {0x202C, false}, {0x202D, false}, {0x202E, false}, {0x202F, true},  {0x2065, true},
        {0x2066, false}, {0x2067, false}, {0x2068, false}, {0x2069, false}, {0x206A, true},
        {0x00E4, true},  {0x001B, false}, {0x0085, false},
    };
    for (const row& r : rows) {
        std::string ch;
        appendUtf8(ch, r.cp);
        EXPECT_EQ(displayText("DS" + ch + "920", 64), r.kept ? "DS" + ch + "920" : "DS920")
            << std::hex << static_cast<unsigned>(r.cp);
    }
    // A model ending in a right-to-left override reaches the page without it.
    unitBook book;
    dnsMessage m;
    m.srv("Keller._device-info._tcp.local", "keller.local", 0);
    // The three trailing bytes are U+202E in UTF-8. The model arrives with the device-info
    // instance and reaches the unit through the host name it shares with the smb instance.
    m.txt("Keller._device-info._tcp.local", {"model=DS920+\xE2\x80\xAE"});
    m.srv("Keller._smb._tcp.local", "keller.local", 445);
    m.a("keller.local", 10, 78, 3, 4);
    book.add(readMdnsReply(m.bytes()), addr("10.78.3.4"), 3);
    const auto units = book.units();
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0].model, "DS920+");
}

TEST(UnitBook, InstanceWithoutSrvJoinsTheHostItsSenderAnnounced) {
    // A cut-short reply: the Synology record came without its SRV, the other services with it.
    unitBook book;
    dnsMessage m;
    m.ptr("_http._tcp.local", "DiskStation._http._tcp.local");
    m.txt("DiskStation._http._tcp.local", {"vendor=Synology", "model=DS920+"});
    m.srv("DiskStation._device-info._tcp.local", "diskstation.local", 0);
    // A competing model for the same host: the one that came with the Synology vendor field must
    // win over it.
    m.txt("DiskStation._device-info._tcp.local", {"model=Xserve"});
    m.srv("DiskStation._smb._tcp.local", "diskstation.local", 445);
    m.a("diskstation.local", 10, 78, 1, 11);
    book.add(readMdnsReply(m.bytes()), addr("10.78.1.11"), 3);
    const auto units = book.units();
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0].platform, qv::nasPlatform::synology);
    EXPECT_EQ(units[0].model, "DS920+");
    EXPECT_EQ(units[0].host, "diskstation.local");
}

// A lone PTR gives neither host nor address, so the sender's address stands in. The link number is
// kept as the scope, because a link-local address such as fe80::2 means nothing without its link.
// The smb flag follows from the service type alone.
TEST(UnitBook, ReplyWithoutAddressRecordsUsesItsSender) {
    unitBook book;
    dnsMessage m;
    m.ptr("_smb._tcp.local", "Ablage._smb._tcp.local");
    book.add(readMdnsReply(m.bytes()), addr("fe80::2"), 7);
    const auto units = book.units();
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0].addresses.front(), addr("fe80::2"));
    EXPECT_EQ(units[0].scope, 7u);
    EXPECT_TRUE(units[0].smb);
}

TEST(SearchInterfaces, OnlyUpMulticastLinksThatAreNoContainerOrTunnel) {
    struct row {
        netInterface i;
        bool expected;
    };
    // The defaults describe a usable interface, so a row changes just what it tests. The container
    // and tunnel names keep all defaults and can therefore be refused only by their name.
    auto iface = [](std::string name, bool up = true, bool mc = true, bool p2p = false,
                    bool lo = false) {
        netInterface i;
        i.name = std::move(name);
        i.up = up;
        i.multicast = mc;
        i.pointToPoint = p2p;
        i.loopback = lo;
        return i;
    };
    const row rows[] = {
        {iface("eth0"), true},
        {iface("wlan0"), true},
        {iface("en0"), true},
        {iface("eth1", false), false},
        {iface("eth2", true, false), false},
        {iface("ppp0", true, true, true), false},
        {iface("lo", true, true, false, true), false},
        {iface("docker0"), false},
        {iface("br-1a2b3c"), false},
        {iface("veth12ab"), false},
        {iface("virbr0"), false},
        {iface("tun0"), false},
        {iface("wg0"), false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(searchable(r.i), r.expected) << r.i.name;
}

// A reply counts only from a sender in the subnets of the interface that received it.
TEST(SearchInterfaces, RepliesCountOnlyFromSendersOnTheLink) {
    netInterface lan;
    lan.name = "eth0";
    lan.addresses = {addr("192.168.1.20"), addr("10.78.1.1"), addr("fd00:1::20"), addr("fe80::20")};
    lan.prefixes = {24, 28, 64, 64};
    netInterface bare;  // no netmask known: the address alone
    bare.name = "eth1";
    bare.addresses = {addr("172.16.5.1")};
    struct row {
        const netInterface* link;
        const char* sender;
        bool expected;
    };
    const row rows[] = {
        {&lan, "192.168.1.11", true},                                  // the home network
        {&lan, "192.168.1.255", true}, {&lan, "192.168.2.11", false},  // next door, not on the link
        {&lan, "10.78.1.14", true},   // the second subnet of the link
        {&lan, "10.78.1.16", false},  // just past it
        {&lan, "172.16.0.9", false},  // private, forged
        {&lan, "fd00:1::5", true},     {&lan, "fd00:2::5", false},
        {&lan, "fe80::1234", true},  // link-local: on the link by its kind
        {&bare, "172.16.5.1", true},   {&bare, "172.16.5.2", false},
    };
    for (const row& r : rows)
        EXPECT_EQ(onLink(*r.link, addr(r.sender)), r.expected) << r.link->name << " " << r.sender;
}

}  // namespace
}  // namespace qv
