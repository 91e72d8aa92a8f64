// An owned file descriptor.
#pragma once

#include <utility>

namespace qv {

// Owns a file descriptor and closes it.
class uniqueFd {
  public:
    uniqueFd() = default;
    explicit uniqueFd(int fd) : fd_(fd) {}
    uniqueFd(uniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    uniqueFd& operator=(uniqueFd&& o) noexcept;
    uniqueFd(const uniqueFd&) = delete;
    uniqueFd& operator=(const uniqueFd&) = delete;
    ~uniqueFd() { reset(); }

    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset();

  private:
    int fd_ = -1;
};

}  // namespace qv
