// A gate that a test's stand-in (a handler, a fake NAS step) waits at until the test opens it,
// and that counts the threads that arrived at it.
#pragma once

#include <condition_variable>
#include <mutex>

class gate {
  public:
    void open() {
        std::lock_guard lock(mu_);
        open_ = true;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return open_; });
    }
    void arrive() {
        std::lock_guard lock(mu_);
        ++arrived_;
        cv_.notify_all();
    }
    void waitArrived(int n = 1) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return arrived_ >= n; });
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
    int arrived_ = 0;
};
