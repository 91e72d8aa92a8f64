// Cancellation and deadlines for every blocking call, in the manner of Go's context: a tree of
// contexts where a parent's end ends all its children, with a waitable done state.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/error.hpp"

namespace qv {

using Clock = std::chrono::steady_clock;

namespace detail {
struct ContextState;
}

// Unregisters an onDone callback when destroyed (or earlier through reset()).
class DoneRegistration {
  public:
    DoneRegistration() = default;
    DoneRegistration(std::weak_ptr<detail::ContextState> state, std::uint64_t id)
        : state_(std::move(state)), id_(id) {}
    DoneRegistration(DoneRegistration&& other) noexcept { *this = std::move(other); }
    DoneRegistration& operator=(DoneRegistration&& other) noexcept;
    DoneRegistration(const DoneRegistration&) = delete;
    DoneRegistration& operator=(const DoneRegistration&) = delete;
    ~DoneRegistration() { reset(); }
    void reset();

  private:
    std::weak_ptr<detail::ContextState> state_;
    std::uint64_t id_ = 0;
};

// A handle; copies share the same context. A default-constructed Context is the background
// context: never done, no deadline.
class Context {
  public:
    Context();

    static Context background() { return Context(); }
    // A child that ends when the parent ends or when cancel() is called.
    static Context withCancel(const Context& parent);
    // A child that also ends, as DeadlineExpired, at the given time (or the parent's, if earlier).
    static Context withDeadline(const Context& parent, Clock::time_point deadline);
    static Context withTimeout(const Context& parent, Clock::duration timeout) {
        return withDeadline(parent, Clock::now() + timeout);
    }

    // Ends this context (and its children) as Cancelled; later calls have no effect.
    void cancel() const;

    bool done() const;
    // Why the context ended (DeadlineExpired or Cancelled), or nothing while it runs.
    std::optional<Error> err() const;
    // The earliest deadline of this context and its ancestors.
    std::optional<Clock::time_point> deadline() const;

    // Blocks until the context ends or the time passes; true when the context has ended.
    bool waitUntil(Clock::time_point until) const;
    bool waitFor(Clock::duration timeout) const { return waitUntil(Clock::now() + timeout); }
    void wait() const;

    // Runs fn once when the context ends, on the thread that ends it (at once when it already
    // has). fn must be short and must not block; it may not call back into this context's wait.
    [[nodiscard]] DoneRegistration onDone(std::function<void()> fn) const;

  private:
    explicit Context(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::ContextState> state_;
};

// Cancels the context when leaving the scope: "cancel on every exit".
class CancelOnExit {
  public:
    explicit CancelOnExit(Context ctx) : ctx_(std::move(ctx)) {}
    ~CancelOnExit() { ctx_.cancel(); }
    CancelOnExit(const CancelOnExit&) = delete;
    CancelOnExit& operator=(const CancelOnExit&) = delete;

  private:
    Context ctx_;
};

}  // namespace qv
