// Shutdown once, and the idle watcher.
#include "session/lifecycle.hpp"

#include <atomic>
#include <memory>
#include <thread>

namespace qv {

std::function<void()> configureShutdown(stoppable& server, const doneSignal& done,
                                        Clock::duration grace) {
    auto started = std::make_shared<std::atomic<bool>>(false);
    return [&server, done, grace, started] {
        if (started->exchange(true))
            return;
        server.shutdown(grace);
        done.give();
    };
}

void idleWatcher(app& a, const Context& stop, idleLimits limits) {
    auto next = Clock::now() + limits.tick;
    for (;;) {
        if (stop.waitUntil(next))
            return;
        next += limits.tick;
        if (auto now = Clock::now(); next < now)
            next = now + limits.tick;  // missed ticks drop
        bool idle = false;
        RemotePtr nas;
        {
            std::lock_guard lock(a.mu);
            if (!a.busy)
                idle = Clock::now() - a.lastUse > limits.idle;
            nas = a.nas;
        }
        if (!idle)
            continue;
        if (nas)
            (void)nas->Close();
        a.shutdown();
        return;
    }
}

void endOnSignal(app& a, Clock::duration windUp) {
    a.ending.cancel();
    const auto until = Clock::now() + windUp;
    RemotePtr nas;
    for (;;) {
        bool busy = false;
        {
            std::lock_guard lock(a.mu);
            busy = a.busy;
            nas = a.nas;
        }
        if (!busy || Clock::now() >= until)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (nas)
        (void)nas->Close();
    a.shutdown();
}

}  // namespace qv
