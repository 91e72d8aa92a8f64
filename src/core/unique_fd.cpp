// Closing an owned descriptor.
#include "core/unique_fd.hpp"

#include <unistd.h>

namespace qv {

uniqueFd& uniqueFd::operator=(uniqueFd&& o) noexcept {
    // Without this check, assigning an object to itself would close the descriptor it should keep.
    if (this != &o) {
        reset();
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

void uniqueFd::reset() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

}  // namespace qv
