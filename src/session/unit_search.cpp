// Starting or joining the network search.
#include "session/unit_search.hpp"

namespace qv {

int unitSearch::started() const {
    std::lock_guard lock(mu_);
    return started_;
}

int unitSearch::joined() const {
    std::lock_guard lock(mu_);
    return joined_;
}

Result<std::vector<nasUnit>> unitSearch::join(const Context& ctx, taskGroup& tasks,
                                              const Context& parent, const FindUnitsFn& find) {
    std::shared_ptr<run> r;
    {
        std::lock_guard lock(mu_);
        // Counts the request that starts a search too: three overlapping requests leave joined_ at
        // 3 and started_ at 1.
        ++joined_;
        r = running_;
        if (!r) {
            r = std::make_shared<run>();
            running_ = r;
            ++started_;
            tasks.spawn([this, r, parent, find] {
                // Hangs off parent, not the caller's ctx, so a first request that gives up does
                // not end the search for the others.
                const Context searchCtx = Context::withTimeout(parent, kLimit);
                CancelOnExit release(searchCtx);
                auto result = find(searchCtx);
                {
                    // Cleared before the result is published: later requests start a fresh search,
                    // while waiters still reach this one through their own r.
                    std::lock_guard lock(mu_);
                    if (running_ == r)
                        running_.reset();
                }
                std::lock_guard lock(r->m);
                r->result = std::move(result);
                r->cv.notify_all();
            });
        }
    }
    DoneRegistration reg = ctx.onDone([r] {
        // Taking r->m keeps the wake-up from falling between a waiter's check of ctx.done() and
        // its sleep.
        std::lock_guard lock(r->m);
        r->cv.notify_all();
    });
    std::unique_lock lock(r->m);
    r->cv.wait(lock, [&] { return r->result.has_value() || ctx.done(); });
    // A result that is there wins even if ctx has ended too; it is copied because other waiters
    // read the same run.
    if (r->result)
        return *r->result;
    return fail(ctx.err().value_or(Error::cancelled()));
}

}  // namespace qv
