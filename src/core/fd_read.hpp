// One read from a file descriptor, tried again when a signal interrupts it.
#pragma once

#include <cstddef>
#include <span>

#include "core/error.hpp"

namespace qv {

// Up to buf.size() bytes from the descriptor's position; 0 at the end of the file. A failure is
// a System error "read: ...".
[[nodiscard]] Result<std::size_t> readSome(int fd, std::span<char> buf);

}  // namespace qv
