// The limits that make a connection notice a vanished NAS, as the kernel holds them on a socket.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>

#include "nas/tcp.hpp"

namespace {

using namespace std::chrono_literals;

int option(int fd, int level, int name) {
    int v = -1;
    socklen_t len = sizeof v;
    EXPECT_EQ(::getsockopt(fd, level, name, &v, &len), 0);
    return v;
}

TEST(LinkWatch, LimitsReachTheSocket) {
    struct Case {
        qv::linkWatch watch;
        int idle, interval, count, userTimeoutMs;
    };
    const Case cases[] = {
        {qv::linkWatch{}, 15, 5, 3, 45000},
        {qv::linkWatch{2s, 1s, 2, 3500ms, 1s}, 2, 1, 2, 3500},
        // Below a second the probes still wait a whole second; the kernel refuses zero.
        {qv::linkWatch{200ms, 0s, 0, 1s, 1s}, 1, 1, 1, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.idle);
        qv::uniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_GE(fd.get(), 0);
        ASSERT_TRUE(qv::watchLink(fd.get(), c.watch));
        EXPECT_EQ(option(fd.get(), SOL_SOCKET, SO_KEEPALIVE), 1);
        EXPECT_EQ(option(fd.get(), IPPROTO_TCP, TCP_KEEPIDLE), c.idle);
        EXPECT_EQ(option(fd.get(), IPPROTO_TCP, TCP_KEEPINTVL), c.interval);
        EXPECT_EQ(option(fd.get(), IPPROTO_TCP, TCP_KEEPCNT), c.count);
        EXPECT_EQ(option(fd.get(), IPPROTO_TCP, TCP_USER_TIMEOUT), c.userTimeoutMs);
    }
}

// The shipped figures, as the kernel holds them on an armed socket, notice a dead link within
// about a minute, waiting or sending: the keepalive probes of an idle link; the quiet time before
// a message that needs acknowledging, plus the bound on unacknowledged data.
TEST(LinkWatch, ShippedFiguresNoticeADeadLinkWithinAMinute) {
    const qv::linkWatch shipped;
    qv::uniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_GE(fd.get(), 0);
    ASSERT_TRUE(qv::watchLink(fd.get(), shipped));
    ASSERT_EQ(option(fd.get(), SOL_SOCKET, SO_KEEPALIVE), 1);
    const auto idle = std::chrono::seconds(option(fd.get(), IPPROTO_TCP, TCP_KEEPIDLE));
    const auto interval = std::chrono::seconds(option(fd.get(), IPPROTO_TCP, TCP_KEEPINTVL));
    const int count = option(fd.get(), IPPROTO_TCP, TCP_KEEPCNT);
    const auto unacknowledged =
        std::chrono::milliseconds(option(fd.get(), IPPROTO_TCP, TCP_USER_TIMEOUT));
    EXPECT_GT(idle, 0s);
    EXPECT_GT(interval, 0s);
    EXPECT_GT(count, 0);
    EXPECT_GT(unacknowledged, 0s) << "no bound on unacknowledged data";
    EXPECT_LE(idle + interval * count, 60s);
    EXPECT_LE(shipped.quietSend + unacknowledged, 60s);
}

TEST(LinkWatch, ClosedDescriptorIsAnError) {
    const auto s = qv::watchLink(-1, qv::linkWatch{});
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().is(qv::ErrorKind::System));
}

}  // namespace
