// The end of the assistant: the once-only shutdown and the idle watcher that calls it after a
// long time without use.
#pragma once

#include <functional>

#include "core/context.hpp"
#include "http/stoppable.hpp"
#include "session/session.hpp"

namespace qv {

// A one-shot signal that can be waited for.
class doneSignal {
  public:
    void give() const { ctx_.cancel(); }
    bool given() const { return ctx_.done(); }
    void wait() const { ctx_.wait(); }

  private:
    Context ctx_ = Context::withCancel(Context::background());
};

// The shutdown function: the first call stops the server (deadline: grace) and then gives
// done; every later or concurrent call returns at once without effect.
std::function<void()> configureShutdown(stoppable& server, const doneSignal& done,
                                        Clock::duration grace = std::chrono::seconds(2));

struct idleLimits {
    Clock::duration tick = std::chrono::seconds(60);
    Clock::duration idle = std::chrono::seconds(1200);
};

// Checks at every tick whether the assistant has been idle (not busy, and longer than the limit
// since lastUse); then closes the NAS connection, calls shutdown and returns. Returns early when
// stop ends.
void idleWatcher(session& s, const Context& stop, idleLimits limits = {});

// The end on SIGINT, SIGTERM or SIGHUP: like quit while nothing runs. A running operation is
// cancelled through its context and given windUp to remove its temporary files and close the NAS
// connection; then any connection still open is closed and shutdown is called. Nothing on the
// NAS is removed.
void endOnSignal(session& s, Clock::duration windUp = std::chrono::seconds(5));

}  // namespace qv
