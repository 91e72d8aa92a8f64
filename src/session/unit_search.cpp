// Starting or joining the network search, and what the known-hosts file says of its units.
#include "session/unit_search.hpp"

#include <algorithm>

#include "nas/known_hosts.hpp"

namespace qv {

// Reads the file once and checks each unit's address against that one copy; a unit without a dial
// address keeps the flag it came with.
void markKnownUnits(std::vector<nasUnit>& units, const std::string& knownFile) {
    if (units.empty())
        return;
    const std::string contents = readKnownHosts(knownFile).value_or(std::string());
    for (nasUnit& u : units) {
        const auto address = dialAddress(u);
        if (!address)
            continue;
        const auto entries = knownHostsEntries(contents, knownHostsAddress(address->text(), 22));
        // Only a plain entry counts: a host whose entries all carry another mark, or that has
        // none, is set to false.
        u.known = std::any_of(entries.begin(), entries.end(), [](const knownHostsEntry& e) {
            return e.mark == knownHostsEntry::plain;
        });
    }
}

Result<std::vector<nasUnit>> findNoUnits(const Context&) {
    return std::vector<nasUnit>{};
}

int unitSearch::started() const {
    std::lock_guard lock(mu_);
    return started_;
}

int unitSearch::joined() const {
    std::lock_guard lock(mu_);
    return joined_;
}

// Looks up or creates the shared run under mu_, then waits on the run's own mutex, so waiting
// requests don't block newcomers. Three overlapping calls give joined_ 3 and started_ 1.
Result<std::vector<nasUnit>> unitSearch::join(const Context& ctx, taskGroup& tasks,
                                              const Context& parent, const FindUnitsFn& find) {
    std::shared_ptr<run> r;
    {
        std::lock_guard lock(mu_);
        ++joined_;
        r = running_;
        if (!r) {
            r = std::make_shared<run>();
            running_ = r;
            ++started_;
            tasks.spawn([this, r, parent, find] {
                const Context searchCtx = Context::withTimeout(parent, kLimit);
                CancelOnExit release(searchCtx);
                auto result = find(searchCtx);
                {
                    // Cleared before the result is published: later requests start afresh, while
                    // those waiting hold the run through their own pointer.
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
    // Taking r->m before notifying keeps the wake-up from falling between the waiter's check of
    // ctx and its sleep.
    DoneRegistration reg = ctx.onDone([r] {
        std::lock_guard lock(r->m);
        r->cv.notify_all();
    });
    std::unique_lock lock(r->m);
    r->cv.wait(lock, [&] { return r->result.has_value() || ctx.done(); });
    // A result wins even if ctx has ended too; it is copied because other waiters may read it.
    if (r->result)
        return *r->result;
    return fail(ctx.err().value_or(Error::cancelled()));
}

}  // namespace qv
