// The helper port against the kernel's TCP tables: the reading of the tables, the verdict, and
// the probe on this machine's own tables with a listener of the test's.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "core/unique_fd.hpp"
#include "inspection/port_check.hpp"
#include "support/fake_remote.hpp"

namespace {

// Expected text for port 9487, taken from the function that checkPortFree's error is compared
// with. The last check in CheckPortFree ties that function to the template, so a changed wording
// needs no edit here.
const std::string kTaken = qv::portTakenMessage(9487).text();

// One table line: local address:port in hexadecimal and the state.
std::string line(const std::string& local, const std::string& state) {
    // The local address is the second field, the remote address the third and the state the
    // fourth. The closing newline lets calls be joined into one table.
    return "   3: " + local + " 00000000:0000 " + state +
           " 00000000:00000000 00:00000000 00000000     0        0 4242 1 0000000000000000 100 0 "
           "0 10 0\n";
}
const std::string kV6Any = "00000000000000000000000000000000";

TEST(ListeningPorts, OnlySocketsInTheListenState) {
    struct Case {
        const char* what;
        std::string table;
        std::set<int> ports;
    };
    // Ports are plain hexadecimal: 250F is 9487, 1F90 is 8080, 0016 is 22 and 01BB is 443. State
    // 0A is listening, 01 established and 06 time wait. The odd pieces all carry 0A, so it is
    // their port that keeps them out: not hexadecimal, without a colon, or empty.
    const Case cases[] = {
        {"IPv4 on every address", line("00000000:250F", "0A"), {9487}},
        {"IPv4 on loopback", line("0100007F:250F", "0A"), {9487}},
        {"IPv6", line(kV6Any + ":250F", "0A"), {9487}},
        {"IPv6 mapped loopback", line("0000000000000000FFFF00000100007F:1F90", "0A"), {8080}},
        {"another port", line("00000000:1F90", "0A"), {8080}},
        {"established", line("0200A8C0:250F", "01"), {}},
        {"time wait", line("0200A8C0:250F", "06"), {}},
        {"header only",
         "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
         "timeout inode\n",
         {}},
        {"odd pieces",
         "   4: 00000000:ZZZZ 00000000:0000 0A\n   5: 00000000 x 0A\n   6: 00000000: x 0A\n",
         {}},
        {"port 0", line("00000000:0000", "0A"), {}},
        {"both tables one after the other",
         line("00000000:0016", "0A") + line("0200A8C0:250F", "01") + line(kV6Any + ":01BB", "0A"),
         {22, 443}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(qv::listeningPorts(c.table), c.ports);
    }
}

// A port counts as taken only when the probe's answer shows a listener on it. A probe that brings
// no answer lets the installation go on.
TEST(CheckPortFree, RefusesAListenerOnTheHelperPortOnly) {
    struct Case {
        const char* what;
        qv::RunResult answer;
        // When true, the check must succeed without running the probe, even though the prepared
        // answer shows a listener on the port.
        bool ownContainerHolds;
        std::string message;
        bool asked;
    };
    const Case cases[] = {
        {"listener on the port", ok(line(kV6Any + ":250F", "0A")), false, kTaken, true},
        {"listener on another port", ok(line("00000000:250E", "0A")), false, "", true},
        {"only a connection to the port", ok(line("0200A8C0:250F", "01")), false, "", true},
        {"no answer", lost(), false, "", true},
        {"the leftover container of this installer holds it", ok(line("00000000:250F", "0A")), true,
         "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new fake for each case, so that commands() lists what this one check sent.
        FakeRemote nas;
        nas.on("", c.answer);
        const qv::Status st = qv::checkPortFree({}, nas, 9487, c.ownContainerHolds);
        // Success maps to an empty string, so one comparison covers both the verdict and the text.
        EXPECT_EQ(st ? "" : st.error().message(), c.message);
        if (!st) {
            EXPECT_TRUE(st.error().is(qv::ErrorKind::PortTaken));
            EXPECT_EQ(st.error().wording(), qv::portTakenMessage(9487));
        }
        // Exactly one probe, or no command at all when the installer's own container holds the
        // port.
        EXPECT_EQ(nas.commands(), c.asked
                                      ? std::vector<std::string>{std::string(qv::kListeningProbe)}
                                      : std::vector<std::string>{});
    }
    EXPECT_EQ(qv::portTakenMessage(10123),
              qv::sentence(qv::kPortTakenTemplate, {{"port", std::int64_t{10123}}}));
}

// The probe read on this machine finds a listener the test opens on loopback, over IPv4 and,
// where the machine has it, IPv6.
TEST(CheckPortFree, ProbeReadsTheKernelTables) {
    // Runs the probe in a local shell on each call, so every check below sees the tables as they
    // are at that moment.
    const auto tables = [] {
        std::string out;
        FILE* p = ::popen(std::string(qv::kListeningProbe).c_str(), "r");
        char buf[65536];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        // EXPECT and not ASSERT, because a fatal assertion can't be used in a function that
        // returns a value.
        EXPECT_EQ(::pclose(p), 0);
        return out;
    };
    const auto listenOn = [](int family) -> std::pair<qv::uniqueFd, int> {
        qv::uniqueFd fd(::socket(family, SOCK_STREAM, 0));
        if (fd.get() < 0)
            return {qv::uniqueFd(), 0};
        // Zeroed, so the port stays 0 and the kernel picks a free one at bind.
        sockaddr_storage addr{};
        socklen_t len = 0;
        if (family == AF_INET) {
            auto* a = reinterpret_cast<sockaddr_in*>(&addr);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            len = sizeof *a;
        }
        // The order matters: bind gets the port, listen puts the socket into the state the tables
        // are searched for, and getsockname overwrites addr with the port chosen.
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::listen(fd.get(), 1) != 0 ||
            ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return {qv::uniqueFd(), 0};
        const int port = family == AF_INET
                             ? ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port)
                             : ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
        // The descriptor is handed to the caller, because the listener must stay open while the
        // tables are read.
        return {std::move(fd), port};
    };
    auto [v4, port4] = listenOn(AF_INET);
    ASSERT_GE(v4.get(), 0) << "no IPv4 loopback listener";
    EXPECT_TRUE(qv::listeningPorts(tables()).contains(port4));
    auto [v6, port6] = listenOn(AF_INET6);
    // IPv6 may be missing on the machine and is then passed over, while the IPv4 listener is
    // required.
    if (v6.get() >= 0) {
        EXPECT_TRUE(qv::listeningPorts(tables()).contains(port6));
    }
    // With the listener closed its port must be gone from the tables, which shows that the earlier
    // hit came from this socket.
    v4.reset();
    EXPECT_FALSE(qv::listeningPorts(tables()).contains(port4));
}

}  // namespace
