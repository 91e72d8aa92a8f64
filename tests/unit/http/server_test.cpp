// The HTTP server on the wire: requests served side by side, the shutdown, the time limits, the
// body cut-off, malformed requests and the connection limit.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/server.hpp"
#include "support/gate.hpp"

using namespace std::chrono_literals;

namespace {

// A blocking client over the loopback interface.
class client {
  public:
    explicit client(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~client() { ::close(fd_); }
    bool connected() const { return connected_; }
    // A server that has already closed the connection must not end the test with SIGPIPE.
    void send(std::string_view s) { (void)!::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
    // One response: the header and Content-Length bytes of body; empty when the server closed.
    std::string response(bool headOnly = false) {
        while (buf_.find("\r\n\r\n") == std::string::npos) {
            if (!fill())
                return {};
        }
        auto end = buf_.find("\r\n\r\n") + 4;
        std::size_t length = 0;
        auto cl = buf_.find("Content-Length: ");
        if (cl != std::string::npos && cl < end && !headOnly) {
            length = std::stoul(buf_.substr(cl + 16));
        }
        while (buf_.size() < end + length) {
            if (!fill())
                break;
        }
        std::string out = buf_.substr(0, end + length);
        buf_.erase(0, end + length);
        return out;
    }
    // True when the server has closed the connection (read returns end of stream).
    bool closedByServer() { return !fill(); }
    // True when the server ends the connection within the time; false when it is still open
    // then (a server that never ends it must not hang the test).
    bool endsWithin(std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            if (!fill())
                return true;
        }
    }
    // One response as response() reads it, or empty when none comes within the time.
    std::string responseWithin(std::chrono::seconds limit) {
        timeval tv{static_cast<time_t>(limit.count()), 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        return response();
    }

  private:
    bool fill() {
        char tmp[4096];
        ssize_t n = ::read(fd_, tmp, sizeof tmp);
        if (n <= 0)
            return false;
        buf_.append(tmp, static_cast<std::size_t>(n));
        return true;
    }
    int fd_ = -1;
    bool connected_ = false;
    std::string buf_;
};

// The server's own sockets on the port that a descriptor still holds, as the kernel lists them:
// the accepted connections, without the listener, the clients' ends or ones already closed.
std::size_t serverSocketsOpen(std::uint16_t port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // the column names
    std::size_t open = 0;
    char local[16];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, localAddress, remoteAddress, state, queues, timer, retransmits, uid,
            timeout, inode;
        fields >> slot >> localAddress >> remoteAddress >> state >> queues >> timer >>
            retransmits >> uid >> timeout >> inode;
        if (localAddress == local && state != "0A" && inode != "0")
            ++open;
    }
    return open;
}

class ServerConcurrency : public ::testing::Test {
  protected:
    void start(qv::httpHandler h, qv::serverLimits limits = {}) {
        auto s = qv::httpServer::listen(0, limits);
        ASSERT_TRUE(s);
        server = std::move(*s);
        serving = std::thread([this, h = std::move(h)] { servedUntilShutdown = server->serve(h); });
    }
    void TearDown() override {
        if (server) {
            server->shutdown(1s);
            if (serving.joinable())
                serving.join();
            server->stop(5s);
        }
    }
    static std::string get(std::string_view path, std::string_view extra = "") {
        return "GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n" + std::string(extra) +
               "\r\n";
    }
    std::unique_ptr<qv::httpServer> server;
    std::thread serving;
    bool servedUntilShutdown = false;
};

qv::httpResponse textResponse(std::string body) {
    qv::httpResponse w;
    w.set("Content-Type", "text/plain");
    w.body = std::move(body);
    return w;
}

TEST_F(ServerConcurrency, SlowRequestDoesNotHoldUpOthersAndFinishesDuringShutdown) {
    gate slowStarted, release;
    start([&](const qv::httpRequest& r, const qv::Context&) {
        if (r.target == "/slow") {
            slowStarted.arrive();
            release.wait();
            return textResponse("slow");
        }
        return textResponse("fast");
    });
    client slow(server->port());
    ASSERT_TRUE(slow.connected());
    slow.send(get("/slow"));
    slowStarted.waitArrived();

    client fast(server->port());
    fast.send(get("/fast"));
    EXPECT_NE(fast.response().find("\r\n\r\nfast"), std::string::npos);

    // Shutdown: the idle keep-alive connection goes at once; the running request may finish.
    std::thread stopping([&] { server->shutdown(10s); });
    EXPECT_TRUE(fast.closedByServer());
    release.open();
    auto answer = slow.response();
    EXPECT_NE(answer.find("\r\n\r\nslow"), std::string::npos);
    EXPECT_NE(answer.find("Connection: close"), std::string::npos);
    stopping.join();
    serving.join();
    EXPECT_TRUE(servedUntilShutdown);
    client late(server->port());
    EXPECT_FALSE(late.connected());
}

TEST_F(ServerConcurrency, ClientGoingAwayEndsTheRequestContext) {
    gate cancelled;
    start([&](const qv::httpRequest&, const qv::Context& ctx) {
        ctx.wait();
        EXPECT_TRUE(ctx.err()->is(qv::ErrorKind::Cancelled));
        cancelled.open();
        return textResponse("late");
    });
    {
        client c(server->port());
        c.send(get("/wait"));
        std::this_thread::sleep_for(20ms);
    }  // closes the socket
    cancelled.wait();
}

TEST_F(ServerConcurrency, HeaderAndIdleLimitsCloseConnections) {
    qv::serverLimits limits;
    limits.headerRead = 100ms;
    limits.idle = 150ms;
    start([](const qv::httpRequest&, const qv::Context&) { return textResponse("ok"); }, limits);

    client silent(server->port());
    EXPECT_TRUE(silent.closedByServer());

    client partial(server->port());
    partial.send("GET / HTTP/1.1\r\nHost");
    EXPECT_TRUE(partial.closedByServer());

    client keep(server->port());
    keep.send(get("/a"));
    EXPECT_NE(keep.response().find("200 OK"), std::string::npos);
    keep.send(get("/b"));  // the same connection serves a second request
    EXPECT_NE(keep.response().find("200 OK"), std::string::npos);
    EXPECT_TRUE(keep.closedByServer());  // then the idle limit ends it
}

TEST_F(ServerConcurrency, HeadAndMalformedRequestsOnTheWire) {
    start([](const qv::httpRequest& r, const qv::Context&) {
        qv::httpResponse w = textResponse("0123456789");
        if (r.method == "HEAD") {
            w.set("Content-Length", "10");
            w.body.clear();
            w.headOnly = true;
        }
        return w;
    });
    client c(server->port());
    c.send("HEAD / HTTP/1.1\r\nHost: x\r\n\r\n");
    auto head = c.response(true);
    EXPECT_NE(head.find("Content-Length: 10\r\n"), std::string::npos);
    c.send(get("/"));  // the HEAD left no body bytes behind
    EXPECT_NE(c.response().find("\r\n\r\n0123456789"), std::string::npos);

    client bad(server->port());
    bad.send("NOT HTTP\r\n\r\n");
    EXPECT_NE(bad.response().find("400 Bad Request"), std::string::npos);
}

TEST_F(ServerConcurrency, OversizedBodyIsCutAndAnswered) {
    qv::serverLimits limits;
    limits.bodyKept = 16 << 10;
    std::atomic<bool> overflow{false};
    start(
        [&](const qv::httpRequest& r, const qv::Context&) {
            overflow = r.bodyOverflow;
            return textResponse("seen");
        },
        limits);
    client c(server->port());
    c.send("POST /api/connect HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n");
    c.send(std::string(20000, 'a'));
    EXPECT_NE(c.response().find("seen"), std::string::npos);
    EXPECT_TRUE(overflow);
}

// Only what the request decoder can use is read: the answer does not wait for the rest of a
// long body, and the handler gets 8192 bytes and one more.
TEST_F(ServerConcurrency, BodyBeyondWhatIsDecodedIsNeitherWaitedForNorKept) {
    std::atomic<std::size_t> kept{0};
    std::atomic<bool> overflow{false};
    start([&](const qv::httpRequest& r, const qv::Context&) {
        kept = r.body.size();
        overflow = r.bodyOverflow;
        return textResponse("seen");
    });
    struct {
        std::size_t declared, sent, kept;
        bool overflow;
    } cases[] = {
        {1000000, 20000, 8193, true},  // promised 1 MB, the client sends a part and waits
        {1000000, 8193, 8193, true},   // exactly what is kept, more promised
        {8193, 8193, 8193, false},     // one byte more than decoded, and that is the whole body
        {100, 100, 100, false},       {0, 0, 0, false},
    };
    for (const auto& c : cases) {
        client cl(server->port());
        cl.send("POST /api/connect HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                std::to_string(c.declared) + "\r\n\r\n");
        cl.send(std::string(c.sent, 'a'));
        auto answer = cl.responseWithin(20s);
        EXPECT_NE(answer.find("\r\n\r\nseen"), std::string::npos) << c.declared << "/" << c.sent;
        EXPECT_EQ(kept, c.kept) << c.declared << "/" << c.sent;
        EXPECT_EQ(overflow, c.overflow) << c.declared << "/" << c.sent;
        if (c.overflow) {
            EXPECT_NE(answer.find("Connection: close"), std::string::npos);
            EXPECT_TRUE(cl.endsWithin(20s));
        } else {
            cl.send(get("/again"));  // a whole body leaves the connection usable
            EXPECT_NE(cl.responseWithin(20s).find("seen"), std::string::npos);
        }
    }

    // A chunked body is cut the same way.
    client chunked(server->port());
    chunked.send(
        "POST /api/connect HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n4000\r\n" +
        std::string(0x4000, 'b') + "\r\n");
    EXPECT_NE(chunked.responseWithin(20s).find("seen"), std::string::npos);
    EXPECT_EQ(kept, 8193u);
    EXPECT_TRUE(overflow);
}

// A body that stops coming ends its connection after the stall limit; one that keeps coming,
// however slowly, is read to its end.
TEST_F(ServerConcurrency, StalledBodyEndsItsConnection) {
    qv::serverLimits limits;
    limits.bodyStall = 300ms;
    std::atomic<int> handled{0};
    start(
        [&](const qv::httpRequest&, const qv::Context&) {
            ++handled;
            return textResponse("seen");
        },
        limits);

    client stalled(server->port());
    stalled.send("POST /api/connect HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n");
    stalled.send(std::string(900, 'a'));
    EXPECT_TRUE(stalled.endsWithin(20s));

    client trickle(server->port());
    trickle.send("POST /api/quit HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n");
    for (char c : std::string("{   }")) {
        std::this_thread::sleep_for(100ms);
        trickle.send(std::string(1, c));
    }
    EXPECT_NE(trickle.responseWithin(20s).find("seen"), std::string::npos);
    EXPECT_EQ(handled, 1);
}

// Beyond the connection limit a new connection pushes out the oldest one that is not running a
// request: stalled connections cannot lock the page out, and a running request is not cut.
TEST_F(ServerConcurrency, ConnectionsBeyondTheLimitPushOutTheOldestIdleOnes) {
    qv::serverLimits limits;
    limits.connections = 4;
    limits.headerRead = 1h;  // only the limit may end the stalled connections here
    limits.bodyStall = 1h;
    gate running, release;
    start(
        [&](const qv::httpRequest& r, const qv::Context&) {
            if (r.target == "/slow") {
                running.arrive();
                release.wait();
            }
            return textResponse("answered " + r.target);
        },
        limits);

    client slow(server->port());
    slow.send(get("/slow"));
    running.waitArrived();

    std::vector<std::unique_ptr<client>> stalled;
    for (int i = 0; i < 12; ++i) {
        stalled.push_back(std::make_unique<client>(server->port()));
        stalled.back()->send(
            "POST /api/connect HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n{");
    }
    // The oldest stalled ones have made room for the newer ones.
    for (int i = 0; i < 8; ++i)
        EXPECT_TRUE(stalled[i]->endsWithin(20s)) << i;

    client page(server->port());
    page.send(get("/status"));
    EXPECT_NE(page.responseWithin(20s).find("answered /status"), std::string::npos);

    release.open();
    EXPECT_NE(slow.responseWithin(20s).find("answered /slow"), std::string::npos);
}

// Clients coming and going at random against a limit of two connections, so that connections
// are pushed out while their answers are being written: every connection ends once, so the
// count of open connections stays true, and a lone request afterwards is answered.
TEST_F(ServerConcurrency, EvictionsWhileAnswersAreWrittenLeaveTheConnectionCountTrue) {
    qv::serverLimits limits;
    limits.connections = 2;
    start([](const qv::httpRequest&,
             const qv::Context&) { return textResponse(std::string(2000, 'x')); },
          limits);
    const std::uint16_t port = server->port();
    std::vector<std::thread> churn;
    for (unsigned t = 0; t < 8; ++t) {
        churn.emplace_back([port, t] {
            std::mt19937 random(t);
            for (int round = 0; round < 200; ++round) {
                client c(port);
                const unsigned requests = random() % 4;
                for (unsigned i = 0; i < requests; ++i) {
                    c.send(get("/"));
                    if (c.responseWithin(20s).empty())
                        break;  // pushed out
                }
                if (random() % 2 == 0)
                    c.send(get("/"));  // goes without reading the answer
            }
        });
    }
    for (auto& t : churn)
        t.join();

    client lone(port);
    lone.send(get("/lone"));
    EXPECT_NE(lone.responseWithin(20s).find("200 OK"), std::string::npos);
    // The server closes the churn's connections as their ends arrive; then only the lone
    // client's is left, in the count as in the kernel's list.
    for (int i = 0; i < 200 && (server->openConnections() != 1 || serverSocketsOpen(port) != 1);
         ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(serverSocketsOpen(port), 1u);
    EXPECT_EQ(server->openConnections(), serverSocketsOpen(port));
}

// 64 connections that hold their places in every way a client can (idle, half a header, a
// stalled body, an unread 100 Continue, pipelined requests whose answers are never read) cannot
// lock the page out: a fresh request is still answered. Only the connection limit may end the
// attackers here; their time limits are out of reach.
TEST_F(ServerConcurrency, FreshRequestIsAnsweredWhateverTheOtherConnectionsDo) {
    const std::string page(16 << 10, 'p');  // about the size of the page
    const std::string post = "POST /api/connect HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n";
    std::string pipelined;
    for (int i = 0; i < 300; ++i)
        pipelined += "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    struct attack {
        const char* name;
        std::string sends;
        bool readsOneAnswer;  // then stays open
    } attacks[] = {
        {"idle keep-alive", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", true},
        {"half-sent header", "GET / HTTP/1.1\r\nHost", false},
        {"stalled body", post + "\r\n{\"host\":", false},
        {"unread 100 Continue", post + "Expect: 100-continue\r\n\r\n", false},
        {"300 pipelined requests, answers unread", pipelined, false},
    };
    for (const auto& a : attacks) {
        qv::serverLimits limits;
        limits.headerRead = limits.idle = limits.bodyStall = limits.writeStall = 1h;
        std::atomic<int> handled{0};
        auto listening = qv::httpServer::listen(0, limits);
        ASSERT_TRUE(listening);
        auto flooded = std::move(*listening);
        std::thread serving([&] {
            flooded->serve([&](const qv::httpRequest&, const qv::Context&) {
                ++handled;
                return textResponse(page);
            });
        });
        {
            std::vector<std::unique_ptr<client>> attackers;
            for (std::size_t i = 0; i < limits.connections; ++i) {
                attackers.push_back(std::make_unique<client>(flooded->port()));
                attackers.back()->send(a.sends);
                if (a.readsOneAnswer) {
                    EXPECT_NE(attackers.back()->response().find("200 OK"), std::string::npos);
                }
            }
            // The unread answers fill the sockets: wait until the server makes no more
            // progress, so that every attacker holds its place.
            for (int last = -1; last != handled.load();) {
                last = handled.load();
                std::this_thread::sleep_for(300ms);
            }

            const auto began = std::chrono::steady_clock::now();
            client fresh(flooded->port());
            fresh.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
            const auto answer = fresh.responseWithin(20s);
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - began);
            EXPECT_NE(answer.find("200 OK"), std::string::npos) << a.name;
            std::printf("[ figure ] fresh GET / under \"%s\": answered in %lld ms\n", a.name,
                        static_cast<long long>(took.count()));
        }
        flooded->shutdown(1s);
        serving.join();
        flooded->stop(5s);
    }
}

}  // namespace
