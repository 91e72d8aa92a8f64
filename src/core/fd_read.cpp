// The read loop that retries after EINTR.
#include "core/fd_read.hpp"

#include <unistd.h>

#include <cerrno>

#include "core/os_error.hpp"

namespace qv {

Result<std::size_t> readSome(int fd, std::span<char> buf) {
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno != EINTR)
            return fail(osError(errno, "read"));
    }
}

}  // namespace qv
