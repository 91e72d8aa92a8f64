// Thread-per-task runner with a running count to wait on.
#include "session/task_group.hpp"

#include <memory>
#include <system_error>
#include <thread>

namespace qv {

void taskGroup::spawn(std::function<void()> fn) {
    {
        std::lock_guard lock(mu_);
        ++running_;
    }
    auto task = std::make_shared<std::function<void()>>(std::move(fn));
    auto run = [this, task] {
        (*task)();
        *task = nullptr;  // what the task holds goes before the owner may go
        std::lock_guard lock(mu_);
        --running_;
        cv_.notify_all();  // under the lock: the waiter cannot free us before we let go
    };
    try {
        std::thread(run).detach();
    } catch (const std::system_error&) {
        run();
    }
}

void taskGroup::wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return running_ == 0; });
}

bool taskGroup::waitFor(Clock::duration timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return running_ == 0; });
}

}  // namespace qv
