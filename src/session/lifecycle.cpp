// Shutdown once, and the idle watcher.
#include "session/lifecycle.hpp"

#include <atomic>
#include <memory>
#include <thread>

namespace qv {

std::function<void()> configureShutdown(stoppable& server, const doneSignal& done,
                                        Clock::duration grace) {
    // Shared, because copying a std::function copies its captures: all copies of the returned
    // function must see one flag. The server is held by reference and has to outlive them.
    auto started = std::make_shared<std::atomic<bool>>(false);
    return [&server, done, grace, started] {
        if (started->exchange(true))
            return;
        // In this order, so that whoever waits for done finds the server's shutdown call already
        // returned.
        server.shutdown(grace);
        done.give();
    };
}

void idleWatcher(session& s, const Context& stop, idleLimits limits) {
    auto next = Clock::now() + limits.tick;
    for (;;) {
        if (stop.waitUntil(next))
            return;
        next += limits.tick;
        // With a 60-second tick and a five-minute stall, the next check comes 60 seconds from now
        // instead of several in a row.
        if (auto now = Clock::now(); next < now)
            next = now + limits.tick;  // missed ticks drop
        auto check = s.idleLongerThan(limits.idle);
        if (!check.idle)
            continue;
        if (check.nas)
            check.nas->Close();
        s.dropImage();
        s.shutdown();
        return;
    }
}

void endOnSignal(session& s, Clock::duration windUp) {
    s.ending.cancel();
    const auto until = Clock::now() + windUp;
    RemotePtr nas;
    for (;;) {
        const sessionView now = s.view();
        // Refreshed in each round, so the link closed below is the one from the latest view.
        nas = now.nas.link;
        if (!now.busy() || Clock::now() >= until)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (nas)
        nas->Close();
    s.dropImage();
    s.shutdown();
}

}  // namespace qv
