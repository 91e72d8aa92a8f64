// Streaming inflate over a Reader.
#include "core/gzip_reader.hpp"

#include <utility>

namespace qv {

// Inflates a gzip stream piece by piece: readFull asks the source for more only once zlib has used
// up input_, and stream_ and the flags carry the state from one call to the next. A failed
// inflateInit2 shows only when readFull is called.
gzipReader::gzipReader(Reader& source, std::string failure)
    : source_(source), failure_(std::move(failure)) {
    // 15 is the largest window; adding 16 makes zlib expect a gzip header and trailer.
    ok_ = inflateInit2(&stream_, 15 + 16) == Z_OK;
}

gzipReader::~gzipReader() {
    if (ok_)
        inflateEnd(&stream_);
}

Result<std::size_t> gzipReader::readFull(unsigned char* buf, std::size_t n) {
    if (!ok_)
        return fail(failure_);
    std::size_t got = 0;
    while (got < n && !ended_) {
        if (stream_.avail_in == 0 && !sourceEnded_) {
            auto r = source_.read(input_);
            if (!r)
                return std::unexpected(r.error());
            sourceEnded_ = *r == 0;
            stream_.next_in = reinterpret_cast<Bytef*>(input_.data());
            stream_.avail_in = static_cast<uInt>(*r);
        }
        stream_.next_out = buf + got;
        stream_.avail_out = static_cast<uInt>(n - got);
        const int rc = inflate(&stream_, Z_NO_FLUSH);
        got = n - stream_.avail_out;
        if (rc == Z_STREAM_END) {
            ended_ = true;
        } else if (rc == Z_BUF_ERROR && stream_.avail_in == 0 && sourceEnded_) {
            // Z_BUF_ERROR alone only means no progress; here no further input can come.
            return fail(failure_);  // truncated gzip stream
        } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
            return fail(failure_);
        }
    }
    return got;
}

}  // namespace qv
