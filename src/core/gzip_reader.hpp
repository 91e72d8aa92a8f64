// The decompressed bytes of one gzip member, pulled from any byte stream.
#pragma once

#include <zlib.h>

#include <array>
#include <cstddef>
#include <string>

#include "core/error.hpp"
#include "core/reader.hpp"

namespace qv {

class gzipReader {
  public:
    // failure: the sentence every read failure carries (a damaged or truncated stream); a
    // failure of the source itself is passed on as it is.
    gzipReader(Reader& source, std::string failure);
    ~gzipReader();
    gzipReader(const gzipReader&) = delete;
    gzipReader& operator=(const gzipReader&) = delete;

    // Fills buf completely; returns the count, less only at the clean end of the stream.
    [[nodiscard]] Result<std::size_t> readFull(unsigned char* buf, std::size_t n);

  private:
    Reader& source_;
    std::string failure_;
    z_stream stream_{};
    std::array<char, 65536> input_{};
    bool ok_ = false;
    bool ended_ = false;
    bool sourceEnded_ = false;
};

}  // namespace qv
