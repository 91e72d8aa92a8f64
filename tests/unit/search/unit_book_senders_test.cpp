// The unit list against other devices on the home network: replies from several senders, some
// of them hostile, merged so that no device can take over, hide or bury another's entry.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "search/mdns.hpp"
#include "search/unit_book.hpp"
#include "unit/search/mdns_packet.hpp"

namespace qv {
namespace {

using qvtest::dnsMessage;

netAddress addr(const std::string& text) {
    return *parseAddress(text);
}

constexpr unsigned kLink = 3;

// The NAS at 10.0.0.5 as it answers the query.
std::vector<std::uint8_t> nasReply() {
    dnsMessage m;
    m.ptr("_http._tcp.local", "DiskStation._http._tcp.local");
    m.srv("DiskStation._http._tcp.local", "diskstation.local", 5000);
    m.txt("DiskStation._http._tcp.local", {"vendor=Synology", "model=DS920+"});
    m.srv("DiskStation._smb._tcp.local", "diskstation.local", 445);
    m.a("diskstation.local", 10, 0, 0, 5);
    return m.bytes();
}

void hear(unitBook& book, const std::vector<std::uint8_t>& reply, const std::string& sender) {
    book.add(readMdnsReply(reply), addr(sender), kLink);
}

std::vector<std::string> texts(const std::vector<netAddress>& list) {
    std::vector<std::string> out;
    for (const auto& a : list)
        out.push_back(a.text());
    return out;
}

const nasUnit* named(const std::vector<nasUnit>& units, const std::string& name,
                     const std::string& address) {
    auto it = std::find_if(units.begin(), units.end(), [&](const nasUnit& u) {
        return u.name == name && u.addresses.front() == addr(address);
    });
    return it == units.end() ? nullptr : &*it;
}

TEST(UnitBookSenders, AnAddressRecordFromAnotherDeviceNeverJoinsTheUnit) {
    unitBook book;
    dnsMessage hijack;  // sent first, for the NAS's own host name
    hijack.a("diskstation.local", 10, 0, 0, 66);
    hear(book, hijack.bytes(), "10.0.0.66");
    hear(book, nasReply(), "10.0.0.5");
    const auto units = book.units();
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0].name, "DiskStation");
    EXPECT_EQ(texts(units[0].addresses), std::vector<std::string>{"10.0.0.5"});
}

TEST(UnitBookSenders, TheSameInstanceFromAnotherDeviceIsAnEntryOfItsOwn) {
    unitBook book;
    hear(book, nasReply(), "10.0.0.5");
    dnsMessage twin;  // the NAS's instance name, pointing at the other device
    twin.srv("DiskStation._http._tcp.local", "evil.local", 5000);
    twin.txt("DiskStation._http._tcp.local", {"vendor=Synology", "model=DS920+"});
    twin.a("evil.local", 10, 0, 0, 66);
    hear(book, twin.bytes(), "10.0.0.66");
    const auto units = book.units();
    ASSERT_EQ(units.size(), 2u);
    const nasUnit* nas = named(units, "DiskStation", "10.0.0.5");
    const nasUnit* other = named(units, "DiskStation", "10.0.0.66");
    ASSERT_TRUE(nas && other);
    EXPECT_EQ(nas->host, "diskstation.local");
    EXPECT_EQ(nas->platform, qv::nasPlatform::synology) << "the NAS keeps its own instance";
    EXPECT_EQ(nas->model, "DS920+");
    EXPECT_EQ(texts(nas->addresses), std::vector<std::string>{"10.0.0.5"});
    EXPECT_EQ(other->host, "evil.local");
    EXPECT_EQ(texts(other->addresses), std::vector<std::string>{"10.0.0.66"});
}

TEST(UnitBookSenders, AFloodDropsOnlyTheExcessNotWhatTheSenderSaidBefore) {
    unitBook book;
    hear(book, nasReply(), "10.0.0.5");
    dnsMessage forged;  // with the NAS's own source address
    for (int i = 0; i < 16; ++i) {
        const std::string n = "Forged" + std::to_string(i);
        forged.srv(n + "._smb._tcp.local", n + ".local", 445);
        forged.a(n + ".local", 10, 0, 0, static_cast<std::uint8_t>(100 + i));
    }
    hear(book, forged.bytes(), "10.0.0.5");
    const auto units = book.units();
    const nasUnit* nas = named(units, "DiskStation", "10.0.0.5");
    ASSERT_NE(nas, nullptr) << "the NAS's own records stay";
    EXPECT_EQ(nas->platform, qv::nasPlatform::synology);
    // The NAS used 3 of the sender's 16 entries (two instances, one host name); the forged
    // instances get the rest, and nothing beyond.
    const auto forgedUnits = std::count_if(
        units.begin(), units.end(), [](const nasUnit& u) { return u.name.starts_with("Forged"); });
    EXPECT_EQ(static_cast<std::size_t>(forgedUnits), unitBook::kMaxPerSender - 3);
}

TEST(UnitBookSenders, ACrowdOfMadeUpUnitsCannotBuryTheNas) {
    unitBook book;
    // 140 plain file servers from 20 devices, all before the NAS and all sorted before it.
    for (int d = 1; d <= 20; ++d) {
        dnsMessage m;
        for (int k = 0; k < 7; ++k) {
            const std::string n = "Ablage-" + std::to_string(d * 10 + k);
            m.srv(n + "._smb._tcp.local", n + ".local", 445);
            m.a(n + ".local", 10, 0, 1, static_cast<std::uint8_t>(d));
        }
        hear(book, m.bytes(), "10.0.1." + std::to_string(d));
    }
    hear(book, nasReply(), "10.0.0.5");
    auto units = book.units();
    ASSERT_EQ(units.size(), 141u);
    for (nasUnit& u : units) {
        if (u.platform == qv::nasPlatform::synology)
            u.ssh = true;  // as its SSH probe found
    }
    const auto listed = shortList(std::move(units));
    ASSERT_EQ(listed.size(), kMaxUnits);
    ASSERT_NE(named(listed, "DiskStation", "10.0.0.5"), nullptr);
    EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end(),
                               [](const nasUnit& a, const nasUnit& b) { return a.name < b.name; }));
}

// Flood senders fill the book before the NAS answers (each entry an instance of its own host,
// a unit of its own), then send it all again as they would at the next query.
TEST(UnitBookSenders, AFullBookMakesRoomFromTheLargestSendersNeverFromTheirFirstEntries) {
    struct row {
        int senders;
        int entries;   // each
        bool nasFits;  // the NAS gets its entries in
    };
    const row rows[] = {
        {64, 16, true},    // the book full, 16 from each sender
        {128, 8, true},    // the book full, 8 from each
        {300, 4, true},    // more offered than the book holds
        {1024, 1, false},  // one each: nobody gives up its only entry, the NAS finds no room
    };
    auto floodSender = [](int s) {
        return "10.1." + std::to_string(s / 256) + "." + std::to_string(s % 256);
    };
    auto flood = [](int s, int entries) {
        dnsMessage m;
        for (int k = 0; k < entries; ++k) {
            const std::string n = "Flut-" + std::to_string(s) + "-" + std::to_string(k);
            m.srv(n + "._smb._tcp.local", n + ".local", 445);
        }
        return m.bytes();
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.senders) + " senders with " + std::to_string(r.entries));
        unitBook book;
        for (int round = 0; round < 2; ++round) {
            for (int s = 0; s < r.senders; ++s)
                hear(book, flood(s, r.entries), floodSender(s));
            if (round == 0)
                hear(book, nasReply(), "10.0.0.5");
        }
        const auto units = book.units();
        EXPECT_LE(units.size(), unitBook::kMaxEntries);
        const nasUnit* nas = named(units, "DiskStation", "10.0.0.5");
        EXPECT_EQ(nas != nullptr, r.nasFits);
        if (nas) {
            EXPECT_EQ(nas->platform, qv::nasPlatform::synology);
            EXPECT_EQ(nas->host, "diskstation.local");
            EXPECT_TRUE(nas->smb) << "all of the NAS's instances are in";
        }
        // Each sender keeps its first entry, and at most one entry went per entry of the NAS.
        std::map<std::string, int> kept;
        for (const nasUnit& u : units) {
            if (u.name.starts_with("Flut-"))
                ++kept[u.sender.text()];
        }
        int lost = 0;
        for (int s = 0; s < r.senders; ++s) {
            const std::string first = "Flut-" + std::to_string(s) + "-0";
            EXPECT_NE(named(units, first, floodSender(s)), nullptr) << first;
            lost += r.entries - kept[floodSender(s)];
            EXPECT_GE(kept[floodSender(s)], std::min(r.entries, 3)) << floodSender(s);
        }
        const int offered = r.senders * r.entries;
        const int room = static_cast<int>(unitBook::kMaxEntries);
        EXPECT_EQ(lost, std::max(0, offered - room) + (nas ? 3 : 0));
    }
}

// The list the page gets when there are more units than it holds. Each row: a crowd of
// senders with units that all sort before the NAS, against one NAS; the NAS must stay listed.
TEST(UnitBookSenders, TheCutKeepsKnownUnitsFirstAndEverySendersBestUnit) {
    struct row {
        const char* what;
        int senders;
        int perSender;
        std::optional<nasPlatform> crowdMake;
        std::optional<bool> crowdSsh;
        std::optional<bool> nasSsh;
        bool nasKnown;
    };
    const row rows[] = {
        {"40 units of a known make answering SSH, against a known NAS with SSH still off", 40, 1,
         nasPlatform::synology, true, false, true},
        {"the same from two senders of 16 each", 2, 16, nasPlatform::synology, true, false, true},
        {"140 made-up file servers from 20 devices, against a NAS without SSH", 20, 7, std::nullopt,
         std::nullopt, false, false},
        {"48 units of a known make answering SSH from 3 senders, against a NAS with SSH", 3, 16,
         nasPlatform::qnap, true, true, false},
        {"31 senders of 16 such units each, against a NAS whose SSH does not answer", 31, 16,
         nasPlatform::qnap, true, std::nullopt, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<nasUnit> units;
        for (int s = 0; s < r.senders; ++s) {
            for (int k = 0; k < r.perSender; ++k) {
                nasUnit u;
                u.name = "Ablage-" + std::to_string(100 + s) + "-" + std::to_string(10 + k);
                u.platform = r.crowdMake;
                u.smb = true;
                u.ssh = r.crowdSsh;
                u.sender = addr("10.0.1." + std::to_string(s + 1));
                u.addresses = {addr("10.0.2." + std::to_string(k + 1))};
                u.scope = kLink;
                units.push_back(u);
            }
        }
        nasUnit nas;
        nas.name = "DiskStation";
        nas.platform = nasPlatform::synology;
        nas.ssh = r.nasSsh;
        nas.known = r.nasKnown;
        nas.sender = addr("10.0.0.5");
        nas.addresses = {nas.sender};
        nas.scope = kLink;
        units.push_back(nas);
        ASSERT_GT(units.size(), kMaxUnits);

        const auto listed = shortList(units);
        ASSERT_EQ(listed.size(), kMaxUnits);
        EXPECT_NE(named(listed, "DiskStation", "10.0.0.5"), nullptr) << "the NAS was cut";
        EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end(), [](const auto& a, const auto& b) {
            return a.name < b.name;
        })) << "in the order given";
        // Every sender of the crowd keeps a unit while the list has room for one of each.
        std::set<std::string> senders;
        for (const nasUnit& u : listed)
            senders.insert(u.sender.text());
        EXPECT_EQ(senders.size(), std::min<std::size_t>(r.senders + 1, kMaxUnits));
    }
}

TEST(UnitBookSenders, OneDeviceAnsweringOnIPv4AndIPv6IsOneUnit) {
    // As a responder answers by default: both address kinds over IPv4, the IPv6 ones over IPv6.
    dnsMessage v4;
    v4.srv("DiskStation._smb._tcp.local", "diskstation.local", 445);
    v4.a("diskstation.local", 10, 0, 0, 5);
    v4.aaaa("diskstation.local", {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5});
    dnsMessage v6;
    v6.srv("DiskStation._smb._tcp.local", "diskstation.local", 445);
    v6.aaaa("diskstation.local", {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5});
    // Another device announcing the same name with its own IPv4 and the NAS's IPv6 address.
    dnsMessage other;
    other.srv("DiskStation._smb._tcp.local", "diskstation.local", 445);
    other.a("diskstation.local", 10, 0, 0, 66);
    other.aaaa("diskstation.local", {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5});
    for (bool withOther : {false, true}) {
        unitBook book;
        if (withOther)
            hear(book, other.bytes(), "10.0.0.66");
        hear(book, v6.bytes(), "fe80::5");
        hear(book, v4.bytes(), "10.0.0.5");
        const auto units = book.units();
        ASSERT_EQ(units.size(), withOther ? 2u : 1u);
        const nasUnit* nas = named(units, "DiskStation", "10.0.0.5");
        ASSERT_NE(nas, nullptr);
        EXPECT_EQ(texts(nas->addresses), (std::vector<std::string>{"10.0.0.5", "fe80::5"}));
        if (withOther) {
            const nasUnit* twin = named(units, "DiskStation", "10.0.0.66");
            ASSERT_NE(twin, nullptr);
            EXPECT_EQ(texts(twin->addresses), (std::vector<std::string>{"10.0.0.66", "fe80::5"}));
        }
    }
    // An IPv6 answer with an address the IPv4 sender never announced stays an entry of its own.
    unitBook book;
    hear(book, v4.bytes(), "10.0.0.5");
    hear(book, v6.bytes(), "fe80::6");
    EXPECT_EQ(book.units().size(), 2u);
}

TEST(UnitBookSenders, NamesOutsideTheLinkAreNeverOffered) {
    unitBook book;
    dnsMessage m;
    m.srv("Ablage._smb._tcp.local", "nas.example.com", 445);
    m.a("nas.example.com", 10, 0, 0, 77);
    hear(book, m.bytes(), "10.0.0.7");
    const auto units = book.units();
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0].host, "");
    EXPECT_EQ(texts(units[0].addresses), std::vector<std::string>{"10.0.0.7"})
        << "the sender's own address, not the outside name's";
}

TEST(UnitBookSenders, OnlyAnIPv4AddressCanBeDialled) {
    nasUnit u;
    u.addresses = {addr("fe80::5"), addr("fd00::5")};
    EXPECT_FALSE(dialAddress(u));
    u.addresses.push_back(addr("10.0.0.5"));
    EXPECT_EQ(dialAddress(u), addr("10.0.0.5"));
}

}  // namespace
}  // namespace qv
