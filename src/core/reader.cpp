// In-memory reader.
#include "core/reader.hpp"

#include <algorithm>
#include <cstring>

namespace qv {

// Copies the next bytes out and moves the view past them; once it is empty, reads return 0.
Result<std::size_t> StringReader::read(std::span<char> buf) {
    std::size_t n = std::min(buf.size(), data_.size());
    if (n)
        std::memcpy(buf.data(), data_.data(), n);
    data_.remove_prefix(n);
    return n;
}

}  // namespace qv
