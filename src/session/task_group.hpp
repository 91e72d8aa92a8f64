// Background tasks that must not outlive what they use: each runs on its own thread, and the
// owner can wait until all of them have ended.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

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
    std::mutex mu_;
    std::condition_variable cv_;
    int running_ = 0;
};

}  // namespace qv
