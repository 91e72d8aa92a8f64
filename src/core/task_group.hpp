// Background tasks that must not outlive what they use: each runs on its own thread, and the
// owner can wait until all of them have ended.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/context.hpp"

namespace qv {

class taskGroup {
  public:
    taskGroup() = default;
    taskGroup(const taskGroup&) = delete;
    taskGroup& operator=(const taskGroup&) = delete;
    ~taskGroup() { wait(); }

    // Starts fn on a thread of its own (on the caller's thread if no thread can be made).
    void spawn(std::function<void()> fn);
    void wait();
    // True when every task has ended within the time.
    bool waitFor(Clock::duration timeout);

  private:
    // The threads whose tasks have ended; joined out of the lock.
    std::vector<std::thread> takeEndedLocked();

    std::mutex mu_;
    std::condition_variable cv_;
    int running_ = 0;
    // Every thread is joined before wait() returns: a thread that has finished its task still
    // runs its thread-local destructors (the SSH library's crypto keeps per-thread state there),
    // and a process that ends first loses what they would have freed.
    std::vector<std::thread> threads_;
    std::vector<std::thread::id> ended_;
};

}  // namespace qv
