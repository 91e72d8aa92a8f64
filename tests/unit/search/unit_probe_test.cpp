// The SSH banner probe and the UGREEN heartbeat check against small servers on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "search/unit_finder.hpp"

namespace qv {
namespace {

// Listens on 127.0.0.1 for one connection. As an SSH server it sends the answer (none: it
// stays silent) and holds the connection until the client closes it; as a web server
// (readFirst) it reads the request, answers and closes.
class loopbackServer {
  public:
    // The socket is bound and listening before the constructor returns, so a client may connect at
    // once and is queued until the thread accepts it.
    explicit loopbackServer(std::string answer, bool readFirst = false) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed port lets bind pick a free one; getsockname below writes the chosen port back
        // into sa, in network byte order.
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        EXPECT_EQ(::listen(fd_, 4), 0);
        socklen_t len = sizeof sa;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        thread_ = std::thread([this, answer = std::move(answer), readFirst] {
            // The thread serves a single connection. A negative result ends it too, which is how
            // the destructor gets it out of accept when no client came.
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0)
                return;
            if (readFirst) {
                char buf[2048];
                (void)::recv(c, buf, sizeof buf, 0);
            }
            // With MSG_NOSIGNAL a client that has already gone makes send fail; without it SIGPIPE
            // would end the whole test program.
            if (!answer.empty())
                (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
            if (!readFirst) {
                char buf[64];
                (void)::recv(c, buf, sizeof buf, 0);  // until the client closes
            }
            ::close(c);
        });
    }
    ~loopbackServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        // The thread uses fd_ through this, so it must end before the members go. When not in
        // readFirst mode, the join also waits for a connected client to close its end.
        thread_.join();
    }
    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

const netAddress loopback = *parseAddress("127.0.0.1");

// A port nobody listens on: bound and closed again.
int closedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    return ntohs(sa.sin_port);
}

// Three results are told apart: true for an SSH banner, false for a refused connection, and no
// value when something accepts but does not show itself as SSH.
TEST(SshProbe, BannerRefusedAndSilence) {
    const Context ctx;
    {
        loopbackServer ssh("SSH-2.0-OpenSSH_9.2p1\r\n");
        EXPECT_EQ(probeSsh(ctx, loopback, 0, ssh.port(), 3s), std::optional<bool>(true));
    }
    EXPECT_EQ(probeSsh(ctx, loopback, 0, closedPort(), 3s), std::optional<bool>(false));
    {
        loopbackServer silent("");
        // The server sends nothing and keeps the connection open, so the probe has to run into its
        // limit; 200ms keeps that short.
        EXPECT_EQ(probeSsh(ctx, loopback, 0, silent.port(), 200ms), std::nullopt);
    }
    {
        // Without readFirst the server sends this unasked, just as an SSH server sends its banner.
        loopbackServer web("HTTP/1.1 400 Bad Request\r\n\r\n");
        EXPECT_EQ(probeSsh(ctx, loopback, 0, web.port(), 3s), std::nullopt);
    }
}

TEST(SshProbe, EndsWithItsContext) {
    loopbackServer silent("");
    // The canceller holds a copy of this context, so the test also relies on copies sharing one
    // cancel state.
    const Context ctx = Context::withCancel(Context::background());
    std::thread canceller([ctx] {
        std::this_thread::sleep_for(50ms);
        ctx.cancel();
    });
    const auto started = Clock::now();
    EXPECT_EQ(probeSsh(ctx, loopback, 0, silent.port(), 60s), std::nullopt);
    canceller.join();
    // The cancel comes after 50ms and the probe's own limit is 60s, so a bound of 30s tells the
    // two apart even on a slow machine.
    EXPECT_LT(Clock::now() - started, 30s) << "the probe waited for its time-out";
}

TEST(UgreenHeartbeat, OnlyTheExactSuccessAnswerCounts) {
    struct row {
        const char* answer;
        bool expected;
    };
    // The first two rows show that key order, HTTP version and an extra field do not matter. The
    // others fail on one point each: code as a string, code 401, a body that is not JSON, status
    // 404, and no HTTP at all.
    const row rows[] = {
        {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n"
         R"({"code":200,"msg":"success","data":null})",
         true},
        {"HTTP/1.0 200 OK\r\n\r\n{\"msg\":\"success\",\"code\":200}", true},
        {"HTTP/1.1 200 OK\r\n\r\n{\"code\":\"200\",\"msg\":\"success\"}", false},
        {"HTTP/1.1 200 OK\r\n\r\n{\"code\":401,\"msg\":\"success\"}", false},
        {"HTTP/1.1 200 OK\r\n\r\n<html>success</html>", false},
        {"HTTP/1.1 404 Not Found\r\n\r\n{\"code\":200,\"msg\":\"success\"}", false},
        {"SSH-2.0-OpenSSH\r\n", false},
    };
    for (const row& r : rows) {
        loopbackServer web(r.answer, true);
        EXPECT_EQ(ugreenHeartbeat(Context(), loopback, 0, web.port(), 3s), r.expected) << r.answer;
    }
    EXPECT_FALSE(ugreenHeartbeat(Context(), loopback, 0, closedPort(), 3s));
}

}  // namespace
}  // namespace qv
