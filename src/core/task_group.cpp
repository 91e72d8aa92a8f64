// Thread-per-task runner with a running count to wait on.
#include "core/task_group.hpp"

#include <algorithm>
#include <memory>
#include <system_error>

namespace qv {

namespace {

void joinAll(std::vector<std::thread>& threads) {
    for (std::thread& t : threads) {
        if (t.get_id() == std::this_thread::get_id())
            t.detach();  // a task that waits for its own group cannot join itself
        else if (t.joinable())
            t.join();
    }
}

}  // namespace

std::vector<std::thread> taskGroup::takeEndedLocked() {
    std::vector<std::thread> out;
    for (auto it = threads_.begin(); it != threads_.end();) {
        const auto done = std::find(ended_.begin(), ended_.end(), it->get_id());
        if (done == ended_.end()) {
            ++it;
            continue;
        }
        ended_.erase(done);
        out.push_back(std::move(*it));
        it = threads_.erase(it);
    }
    return out;
}

void taskGroup::spawn(std::function<void()> fn) {
    auto task = std::make_shared<std::function<void()>>(std::move(fn));
    auto run = [this, task](bool ownThread) {
        (*task)();
        *task = nullptr;  // what the task holds goes before the owner may go
        std::lock_guard lock(mu_);
        --running_;
        if (ownThread)
            ended_.push_back(std::this_thread::get_id());
        cv_.notify_all();  // under the lock: the waiter cannot free us before we let go
    };
    std::vector<std::thread> ended;
    bool started = false;
    {
        // The thread is recorded before its task can end, so that a wait() never misses it.
        std::lock_guard lock(mu_);
        ended = takeEndedLocked();
        ++running_;
        try {
            threads_.emplace_back(run, true);
            started = true;
        } catch (const std::system_error&) {
        }
    }
    joinAll(ended);
    if (!started)
        run(false);
}

void taskGroup::wait() {
    std::vector<std::thread> all;
    {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return running_ == 0; });
        all = std::move(threads_);
        threads_.clear();
        ended_.clear();
    }
    joinAll(all);
}

bool taskGroup::waitFor(Clock::duration timeout) {
    std::vector<std::thread> all;
    {
        std::unique_lock lock(mu_);
        if (!cv_.wait_for(lock, timeout, [&] { return running_ == 0; }))
            return false;
        all = std::move(threads_);
        threads_.clear();
        ended_.clear();
    }
    joinAll(all);
    return true;
}

}  // namespace qv
