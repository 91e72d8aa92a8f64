// Requests and background tasks at the same time: status during a running connect, the
// once-only shutdown racing with the idle watcher, and the HTTP server's connection handling.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "fixture.hpp"
#include "session/lifecycle.hpp"
#include "session/server.hpp"

using namespace qvtest;
using namespace std::chrono_literals;

namespace {

class countingServer final : public qv::stoppable {
  public:
    void shutdown(qv::Clock::duration) override { ++calls; }
    std::atomic<int> calls{0};
};

TEST(SessionConcurrency, StatusAnswersWhileConnectHoldsBusy) {
    auto a = makeApp();
    gate dialing, release;
    a->dial = [&](const qv::Context&, const qv::connectionInput&,
                  const std::string&) -> qv::Result<qv::RemotePtr> {
        dialing.arrive();
        release.wait();
        return std::make_shared<fakeRemote>();
    };
    qv::httpResponse first;
    std::thread connecting(
        [&] { first = call(*a, pageRequest(*a, "POST", "/api/connect", kConnectBody)); });
    dialing.waitArrived();

    auto s = call(*a, pageRequest(*a, "GET", "/api/status"));
    EXPECT_EQ(s.status, 200);
    EXPECT_EQ(bodyJson(s)["running"], false);
    auto second = call(*a, pageRequest(*a, "POST", "/api/connect", kConnectBody));
    EXPECT_EQ(bodyJson(second)["error"], "Ein Vorgang läuft bereits.");
    auto quit = call(*a, pageRequest(*a, "POST", "/api/quit", "{}"));
    EXPECT_EQ(bodyJson(quit)["error"],
              "Die Installation läuft. Bitte den Assistenten geöffnet lassen.");
    auto folders = call(*a, pageRequest(*a, "POST", "/api/folders", "{}"));
    EXPECT_EQ(folders.status, 400);

    release.open();
    connecting.join();
    EXPECT_EQ(first.status, 200);
    std::lock_guard lock(a->mu);
    EXPECT_FALSE(a->busy);
    EXPECT_NE(a->nas, nullptr);
}

TEST(SessionConcurrency, StatusReportsAreNeverMixed) {
    auto a = makeApp();
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop; ++i) {
            a->update(qv::runningState(i % 2 ? "Übertragen" : "Starten", i % 2 ? "eins" : "zwei"));
        }
    });
    for (int i = 0; i < 300; ++i) {
        auto j = bodyJson(call(*a, pageRequest(*a, "GET", "/api/status")));
        if (j["phase"] == "")
            continue;
        EXPECT_EQ(j["phase"] == "Übertragen", j["detail"] == "eins");
    }
    stop = true;
    writer.join();
}

TEST(SessionConcurrency, QuitAndIdleShutdownRaceShutDownOnce) {
    for (int round = 0; round < 20; ++round) {
        auto a = makeApp();
        countingServer server;
        qv::doneSignal done;
        a->shutdown = qv::configureShutdown(server, done, 0ms);
        a->lastUse = qv::Clock::now() - 1h;
        auto remote = std::make_shared<fakeRemote>();
        {
            std::lock_guard lock(a->mu);
            a->nas = remote;
        }
        qv::Context stop = qv::Context::withCancel(qv::Context::background());
        std::thread watcher([&] { qv::idleWatcher(*a, stop, {1ms, 0ms}); });
        auto w = call(*a, pageRequest(*a, "POST", "/api/quit", "{}"));
        ASSERT_EQ(w.status, 200);
        w.afterWrite();
        done.wait();
        watcher.join();
        a->tasks.wait();
        EXPECT_EQ(server.calls, 1);
        EXPECT_GE(remote->closes, 1);
    }
}

TEST(SessionConcurrency, IdleWatcherWaitsWhileBusyAndForTheLimit) {
    auto a = makeApp();
    gate shutDown;
    std::atomic<int> shutdowns{0};
    a->shutdown = [&] {
        ++shutdowns;
        shutDown.open();
    };
    auto remote = std::make_shared<fakeRemote>();
    {
        std::lock_guard lock(a->mu);
        a->busy = true;
        a->nas = remote;
        a->lastUse = qv::Clock::now() - 1h;
    }
    qv::Context stop = qv::Context::withCancel(qv::Context::background());
    std::thread watcher([&] { qv::idleWatcher(*a, stop, {2ms, 50ms}); });
    std::this_thread::sleep_for(100ms);  // many ticks while busy
    EXPECT_EQ(shutdowns, 0);
    {
        std::lock_guard lock(a->mu);
        a->busy = false;
        a->lastUse = qv::Clock::now();  // the end of an installation renews it
    }
    shutDown.wait();
    watcher.join();
    EXPECT_EQ(shutdowns, 1);
    EXPECT_EQ(remote->closes, 1);
    std::lock_guard lock(a->mu);
    EXPECT_EQ(a->nas, remote);  // closed, but the field keeps its value
}

TEST(SessionConcurrency, IdleWatcherStopsWhenTold) {
    auto a = makeApp();
    std::atomic<int> shutdowns{0};
    a->shutdown = [&] { ++shutdowns; };
    qv::Context stop = qv::Context::withCancel(qv::Context::background());
    std::thread watcher([&] { qv::idleWatcher(*a, stop, {1ms, 1h}); });
    std::this_thread::sleep_for(30ms);
    stop.cancel();
    watcher.join();
    EXPECT_EQ(shutdowns, 0);
}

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
    void send(std::string_view s) { (void)!::write(fd_, s.data(), s.size()); }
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

}  // namespace
