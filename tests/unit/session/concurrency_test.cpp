// Requests and background tasks at the same time: status during a running connect, the
// once-only shutdown racing with the idle watcher, and the end on a signal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fixture.hpp"
#include "session/lifecycle.hpp"

using namespace qvtest;
using namespace std::chrono_literals;

namespace {

// Connects through the route; returns the connection the session keeps.
std::shared_ptr<FakeRemote> connectTo(testSession& a) {
    // The dial step holds its own reference to the remote, so it stays valid after this returns.
    // The step also stays installed: a later connect on the same session gets this same remote.
    auto remote = quietRemote();
    a.steps.dial = [remote](const qv::Context&, const qv::connectionInput&,
                            const std::string&) -> qv::Result<qv::RemotePtr> { return remote; };
    EXPECT_EQ(call(a, pageRequest(a, "POST", "/api/connect", kConnectBody)).status, 200);
    return remote;
}

constexpr const char* kInstallBody = R"({"movies":"/volume1/Filme","port":9487})";

class countingServer final : public qv::stoppable {
  public:
    // The count is atomic because a shutdown may come from the watcher's thread while the test
    // reads it from its own.
    void shutdown(qv::Clock::duration) override { ++calls; }
    std::atomic<int> calls{0};
};

TEST(SessionConcurrency, StatusAnswersWhileConnectHoldsBusy) {
    auto a = makeSession();
    // Two gates fix the order without sleeping: dialing tells the test that the connect is inside
    // its dial step, and release holds it there until the checks are done.
    gate dialing, release;
    a->steps.dial = [&](const qv::Context&, const qv::connectionInput&,
                        const std::string&) -> qv::Result<qv::RemotePtr> {
        dialing.arrive();
        release.wait();
        return quietRemote();
    };
    qv::httpResponse first;
    std::thread connecting(
        [&] { first = call(*a, pageRequest(*a, "POST", "/api/connect", kConnectBody)); });
    dialing.waitArrived();

    auto s = call(*a, pageRequest(*a, "GET", "/api/status"));
    EXPECT_EQ(s.status, 200);
    EXPECT_EQ(bodyJson(s)["running"], false);
    // The connect still sits in its dial step, so a second connect and a quit are both turned
    // down, each with its own message, while status keeps answering.
    auto second = call(*a, pageRequest(*a, "POST", "/api/connect", kConnectBody));
    EXPECT_EQ(bodyJson(second)["error"], "Ein Vorgang läuft bereits.");
    auto quit = call(*a, pageRequest(*a, "POST", "/api/quit", "{}"));
    EXPECT_EQ(bodyJson(quit)["error"],
              "Die Installation läuft. Bitte den Assistenten geöffnet lassen.");
    auto folders = call(*a, pageRequest(*a, "POST", "/api/folders", "{}"));
    EXPECT_EQ(folders.status, 400);

    // The gate must open before the join, or both threads would wait for each other. The response
    // in first is written by the connecting thread, so it may be read only after the join.
    release.open();
    connecting.join();
    EXPECT_EQ(first.status, 200);
    const qv::sessionView after = a->view();
    EXPECT_FALSE(after.busy());
    EXPECT_NE(after.nas.link, nullptr);
}

TEST(SessionConcurrency, StatusReportsAreNeverMixed) {
    auto a = makeSession();
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop; ++i) {
            // Odd rounds write transfer with "eins", even rounds start with "zwei", so a report
            // that pairs one round's phase with the other's detail can be recognised.
            a->update(qv::runningState(i % 2 ? qv::step::transfer : qv::step::start,
                                       i % 2 ? "eins" : "zwei"));
        }
    });
    for (int i = 0; i < 300; ++i) {
        auto j = bodyJson(call(*a, pageRequest(*a, "GET", "/api/status")));
        // Until the writer's first update lands, the phase is still empty and there is no pair to
        // check.
        if (j["phase"] == "")
            continue;
        // Comparing the two truth values catches a mix in both directions: "Übertragen" with
        // "zwei" as well as another phase with "eins".
        EXPECT_EQ(j["phase"] == "Übertragen", j["detail"] == "eins");
    }
    stop = true;
    writer.join();
}

TEST(SessionConcurrency, QuitAndIdleShutdownRaceShutDownOnce) {
    // Which side wins depends on timing, so the race is run 20 times, each with a fresh session,
    // server and signal.
    for (int round = 0; round < 20; ++round) {
        auto a = makeSession();
        countingServer server;
        qv::doneSignal done;
        a->shutdown = qv::configureShutdown(server, done, 0ms);
        auto remote = connectTo(*a);
        // The last use lies an hour back and the watcher's limit is 0ms, so it may fire at its
        // first tick, about when the quit arrives.
        a->touch(qv::Clock::now() - 1h);
        qv::Context stop = qv::Context::withCancel(qv::Context::background());
        std::thread watcher([&] { qv::idleWatcher(*a, stop, {1ms, 0ms}); });
        auto w = call(*a, pageRequest(*a, "POST", "/api/quit", "{}"));
        ASSERT_EQ(w.status, 200);
        // No real server is running here, so the test itself does the step that follows the
        // writing of the response.
        w.afterWrite();
        done.wait();
        watcher.join();
        // Background tasks may still use the session, server and done, which end with this round,
        // so they are waited for first.
        a->tasks.wait();
        EXPECT_EQ(server.calls, 1);
        // Both ways out may close the connection, so more than one close is accepted; the server's
        // shutdown must still happen exactly once.
        EXPECT_GE(remote->closes, 1);
    }
}

TEST(SessionConcurrency, IdleWatcherWaitsWhileBusyAndForTheLimit) {
    auto a = makeSession();
    gate shutDown;
    std::atomic<int> shutdowns{0};
    a->shutdown = [&] {
        ++shutdowns;
        shutDown.open();
    };
    gate installing, release;
    a->steps.install = [&](const qv::Context&, const qv::connectedNas&, const qv::installPlan&,
                           std::string_view, const qv::ProgressFn&) -> qv::Status {
        installing.arrive();
        release.wait();
        return {};
    };
    auto remote = connectTo(*a);
    ASSERT_EQ(call(*a, pageRequest(*a, "POST", "/api/install", kInstallBody)).status, 202);
    installing.waitArrived();
    // By the clock alone the session is now long past the 50ms limit, so a running installation is
    // the one thing that can hold the watcher back.
    a->touch(qv::Clock::now() - 1h);
    qv::Context stop = qv::Context::withCancel(qv::Context::background());
    std::thread watcher([&] { qv::idleWatcher(*a, stop, {2ms, 50ms}); });
    std::this_thread::sleep_for(100ms);  // many ticks while busy
    EXPECT_EQ(shutdowns, 0);
    release.open();  // the end of an installation renews the time of last use
    shutDown.wait();
    // The stop context is not cancelled in this test, so the join also shows that the watcher ends
    // by itself after it has shut the session down.
    watcher.join();
    a->tasks.wait();
    EXPECT_EQ(shutdowns, 1);
    EXPECT_EQ(remote->closes, 1);  // by the installation's end

    // Connected and unused past the limit: the watcher closes the connection itself.
    auto c = makeSession();
    std::atomic<int> connectedShutdowns{0};
    c->shutdown = [&] { ++connectedShutdowns; };
    auto kept = connectTo(*c);
    c->touch(qv::Clock::now() - 1h);
    std::thread connectedWatcher([&] { qv::idleWatcher(*c, stop, {2ms, 50ms}); });
    // The join is enough to wait for the shutdown here, as the watcher is the thread that runs it.
    connectedWatcher.join();
    EXPECT_EQ(connectedShutdowns, 1);
    EXPECT_EQ(kept->closes, 1);
    EXPECT_EQ(c->view().nas.link, kept);  // closed, but the session keeps it
}

TEST(SessionConcurrency, IdleWatcherStopsWhenTold) {
    auto a = makeSession();
    std::atomic<int> shutdowns{0};
    a->shutdown = [&] { ++shutdowns; };
    qv::Context stop = qv::Context::withCancel(qv::Context::background());
    // A limit of one hour cannot pass during the test, so the cancel is the only thing that can
    // end the watcher, and it must do so without a shutdown.
    std::thread watcher([&] { qv::idleWatcher(*a, stop, {1ms, 1h}); });
    std::this_thread::sleep_for(30ms);
    stop.cancel();
    watcher.join();
    EXPECT_EQ(shutdowns, 0);
}

// SIGINT/SIGTERM while an installation runs: its context ends, the run removes its temporary
// file and the NAS connection is closed before the shutdown begins.
TEST(SessionConcurrency, SignalWindsUpTheInstallationBeforeTheShutdown) {
    namespace fs = std::filesystem;
    // The process id in the name keeps test runs at the same time out of each other's folder.
    const fs::path scratch =
        fs::temp_directory_path() / ("qv-signal-" + std::to_string(::getpid()));
    fs::create_directories(scratch);
    const fs::path image = scratch / "quorvia-helper-image-test.tar.gz";

    auto a = makeSession();
    gate installing;
    std::atomic<bool> sawCancel{false};
    a->steps.install = [&](const qv::Context& ctx, const qv::connectedNas&, const qv::installPlan&,
                           std::string_view, const qv::ProgressFn&) -> qv::Status {
        // The unnamed stream is closed at the end of this statement, so the file is on disk before
        // the gate reports that the installation is running.
        std::ofstream(image) << "partial image";
        installing.arrive();
        ctx.wait();
        // An error is set once wait has returned. Its kind is noted to show that the run was
        // cancelled and did not reach a time limit.
        sawCancel = ctx.err()->is(qv::ErrorKind::Cancelled);
        fs::remove(image);
        return qv::fail(*ctx.err());
    };
    std::atomic<int> shutdowns{0};
    std::atomic<bool> cleanBeforeShutdown{false};
    auto remote = connectTo(*a);
    a->shutdown = [&] {
        // The state is recorded inside the shutdown, because checks made after endOnSignal could
        // not tell whether the clean-up came before or after it.
        cleanBeforeShutdown = !fs::exists(image) && remote->closes >= 1;
        ++shutdowns;
    };
    ASSERT_EQ(call(*a, pageRequest(*a, "POST", "/api/install", kInstallBody)).status, 202);
    installing.waitArrived();

    // The handler is called directly, with no real signal sent. The checks follow without any
    // waiting, so it must not return before the installation has ended and the shutdown has run.
    qv::endOnSignal(*a, 30s);
    EXPECT_TRUE(sawCancel);
    EXPECT_EQ(shutdowns, 1);
    EXPECT_TRUE(cleanBeforeShutdown);
    EXPECT_FALSE(fs::exists(image));
    {
        const qv::sessionView after = a->view();
        EXPECT_FALSE(after.busy());
        // Unlike after an idle shutdown, where the session keeps its closed connection, the link
        // is gone here.
        EXPECT_EQ(after.nas.link, nullptr);
    }
    a->tasks.wait();
    fs::remove_all(scratch);
}

// The same for a running connect, and while idle it is the quit: the connection is closed and
// the shutdown runs.
TEST(SessionConcurrency, SignalEndsARunningConnectAndAnIdleSession) {
    auto a = makeSession();
    gate dialing;
    a->steps.dial = [&](const qv::Context& ctx, const qv::connectionInput&,
                        const std::string&) -> qv::Result<qv::RemotePtr> {
        dialing.arrive();
        // The dial blocks until its context ends and then passes that error on, so the connect can
        // finish only through the signal.
        ctx.wait();
        return qv::fail(*ctx.err());
    };
    std::atomic<int> shutdowns{0};
    a->shutdown = [&] { ++shutdowns; };
    qv::httpResponse answer;
    std::thread connecting(
        [&] { answer = call(*a, pageRequest(*a, "POST", "/api/connect", kConnectBody)); });
    dialing.waitArrived();
    qv::endOnSignal(*a, 30s);
    // The connecting thread writes answer, so the join has to come before it is read; the
    // cancelled connect is answered with 400.
    connecting.join();
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(shutdowns, 1);
    EXPECT_FALSE(a->view().busy());

    auto idle = makeSession();
    auto remote = connectTo(*idle);
    std::atomic<int> idleShutdowns{0};
    idle->shutdown = [&] { ++idleShutdowns; };
    qv::endOnSignal(*idle, 30s);
    EXPECT_EQ(idleShutdowns, 1);
    // With no installation to close it as well, the connection is closed exactly once.
    EXPECT_EQ(remote->closes, 1);
}

}  // namespace
