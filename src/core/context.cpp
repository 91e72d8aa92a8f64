// Context tree with one process-wide timer thread that ends contexts at their deadlines.
#include "core/context.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace qv {
namespace detail {

// Keeps a tree of cancellable contexts in which an end spreads from parent to child. Each state
// guards its done flag, reason, deadline and callbacks with its own mutex, and a child hooks
// itself into its parent's callbacks. Cancelling, an expired deadline and a parent's end all go
// through finish(), so waiters and callbacks see one end with one reason. Parent and child refer
// to each other only weakly, so neither keeps the other alive.
struct ContextState : std::enable_shared_from_this<ContextState> {
    std::mutex mu;
    std::condition_variable cv;
    bool isDone = false;
    ErrorKind reason = ErrorKind::Cancelled;
    std::optional<Clock::time_point> deadline;
    std::uint64_t nextId = 1;
    std::map<std::uint64_t, std::function<void()>> callbacks;
    DoneRegistration parentLink;  // removes our hook from the parent when we go away

    void finish(ErrorKind why) {
        std::map<std::uint64_t, std::function<void()>> run;
        {
            std::lock_guard lock(mu);
            // The first end wins: a deadline that passes after a cancel changes neither the reason
            // nor runs callbacks again.
            if (isDone)
                return;
            isDone = true;
            reason = why;
            // Callbacks are taken out under the lock but run after it is released. The hook made
            // in makeChild() locks this same mutex to read the reason and would deadlock
            // otherwise.
            run.swap(callbacks);
        }
        cv.notify_all();
        for (auto& [id, fn] : run)
            fn();
    }
};

namespace {

// Ends contexts whose deadline has come. Holds only weak references, so a context that is
// dropped early costs nothing but its entry.
class DeadlineTimer {
  public:
    static DeadlineTimer& instance() {
        static DeadlineTimer* timer = new DeadlineTimer();  // lives for the whole process
        return *timer;
    }

    void add(Clock::time_point when, std::weak_ptr<ContextState> state) {
        {
            std::lock_guard lock(mu_);
            entries_.emplace(when, std::move(state));
        }
        // The new entry may be due before the one the loop is sleeping on, so the loop must wake
        // and look again.
        cv_.notify_one();
    }

  private:
    DeadlineTimer() {
        std::thread([this] { loop(); }).detach();
    }

    void loop() {
        std::unique_lock lock(mu_);
        for (;;) {
            if (entries_.empty()) {
                cv_.wait(lock);
                continue;
            }
            auto first = entries_.begin();
            if (Clock::now() < first->first) {
                // After any wake-up the loop starts over, because an earlier entry may have
                // arrived or the wake-up may be spurious.
                cv_.wait_until(lock, first->first);
                continue;
            }
            auto state = first->second.lock();
            entries_.erase(first);
            // finish() runs callbacks, and one that creates a context with a deadline would call
            // add() and need this mutex.
            lock.unlock();
            if (state)
                state->finish(ErrorKind::DeadlineExpired);
            lock.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::multimap<Clock::time_point, std::weak_ptr<ContextState>> entries_;
};

std::shared_ptr<ContextState> makeChild(const std::shared_ptr<ContextState>& parent) {
    auto child = std::make_shared<ContextState>();
    if (!parent)
        return child;
    {
        std::lock_guard lock(parent->mu);
        // The inherited deadline gets no timer entry of its own; the parent's end reaches the
        // child through the hook.
        child->deadline = parent->deadline;
    }
    std::weak_ptr<ContextState> weakChild = child;
    std::weak_ptr<ContextState> weakParent = parent;
    // Register with the parent; if it has already ended, end the child at once.
    std::uint64_t id = 0;
    bool parentDone = false;
    ErrorKind why = ErrorKind::Cancelled;
    {
        // Checking for the end and adding the hook happen under one lock, so the parent cannot end
        // in between and miss the child.
        std::lock_guard lock(parent->mu);
        if (parent->isDone) {
            parentDone = true;
            why = parent->reason;
        } else {
            id = parent->nextId++;
            parent->callbacks.emplace(id, [weakChild, weakParent] {
                auto c = weakChild.lock();
                auto p = weakParent.lock();
                if (!c)
                    return;
                ErrorKind reason = ErrorKind::Cancelled;
                if (p) {
                    std::lock_guard l(p->mu);
                    reason = p->reason;
                }
                c->finish(reason);
            });
        }
    }
    if (parentDone) {
        child->finish(why);
    } else {
        // If the parent has ended since the lock was released, its map is already empty and
        // erasing this id later does nothing.
        child->parentLink = DoneRegistration(parent, id);
    }
    return child;
}

}  // namespace
}  // namespace detail

using detail::ContextState;

DoneRegistration& DoneRegistration::operator=(DoneRegistration&& other) noexcept {
    if (this != &other) {
        // Unregisters the callback held so far before taking over the other one; clearing the
        // source's id then leaves a single owner of the registration.
        reset();
        state_ = std::move(other.state_);
        id_ = other.id_;
        other.id_ = 0;
    }
    return *this;
}

void DoneRegistration::reset() {
    // Does nothing when the context is gone or the registration is empty. A callback that finish()
    // has already taken out of the map is not affected by the erase.
    if (auto s = state_.lock(); s && id_ != 0) {
        std::lock_guard lock(s->mu);
        s->callbacks.erase(id_);
    }
    state_.reset();
    id_ = 0;
}

Context::Context() = default;

Context Context::withCancel(const Context& parent) {
    return Context(detail::makeChild(parent.state_));
}

Context Context::withDeadline(const Context& parent, Clock::time_point deadline) {
    auto child = detail::makeChild(parent.state_);
    {
        std::lock_guard lock(child->mu);
        // The parent ends no later than the requested time, so its hook suffices and no timer
        // entry is needed.
        if (child->deadline && *child->deadline <= deadline)
            return Context(child);
        child->deadline = deadline;
    }
    // Ending the child here makes done() true on return, without waiting for the timer thread.
    if (Clock::now() >= deadline) {
        child->finish(ErrorKind::DeadlineExpired);
    } else {
        detail::DeadlineTimer::instance().add(deadline, child);
    }
    return Context(child);
}

void Context::cancel() const {
    if (state_)
        state_->finish(ErrorKind::Cancelled);
}

bool Context::done() const {
    if (!state_)
        return false;
    std::lock_guard lock(state_->mu);
    return state_->isDone;
}

std::optional<Error> Context::err() const {
    if (!state_)
        return std::nullopt;
    std::lock_guard lock(state_->mu);
    if (!state_->isDone)
        return std::nullopt;
    return state_->reason == ErrorKind::DeadlineExpired ? Error::deadlineExpired()
                                                        : Error::cancelled();
}

std::optional<Clock::time_point> Context::deadline() const {
    if (!state_)
        return std::nullopt;
    std::lock_guard lock(state_->mu);
    return state_->deadline;
}

bool Context::waitUntil(Clock::time_point until) const {
    if (!state_) {
        // The background context never ends; still honour the wait.
        std::this_thread::sleep_until(until);
        return false;
    }
    std::unique_lock lock(state_->mu);
    // Returns the predicate's value, so a context that ended just as the time ran out still counts
    // as ended.
    return state_->cv.wait_until(lock, until, [&] { return state_->isDone; });
}

void Context::wait() const {
    if (!state_) {
        for (;;)
            std::this_thread::sleep_for(std::chrono::hours(24));
    }
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return state_->isDone; });
}

DoneRegistration Context::onDone(std::function<void()> fn) const {
    if (!state_)
        return {};
    // Ids start at 1, so 0 left after the block means the context had already ended and fn must
    // run here, outside the lock.
    std::uint64_t id = 0;
    {
        std::lock_guard lock(state_->mu);
        if (!state_->isDone) {
            id = state_->nextId++;
            state_->callbacks.emplace(id, std::move(fn));
        }
    }
    if (id == 0) {
        fn();
        return {};
    }
    return DoneRegistration(state_, id);
}

}  // namespace qv
