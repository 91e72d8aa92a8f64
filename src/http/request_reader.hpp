// One request read from the bytes of a connection with the server's limits: a header of at most
// kHeaderLimit bytes, and of the body only its beginning (bodyKept bytes); the rest of a longer
// body is never stored. The server's connections and the fuzz target read requests through it
// alike, so that both meet the same limits.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>

#include "http/message.hpp"

namespace qv {

// Largest request header; a longer one is refused with 431.
inline constexpr std::size_t kHeaderLimit = 8 << 10;

class requestReader {
  public:
    explicit requestReader(std::size_t bodyKept);
    // The kept body, if not taken, is wiped: a sign-in carries the NAS password.
    ~requestReader();
    requestReader(const requestReader&) = delete;
    requestReader& operator=(const requestReader&) = delete;

    // Parses from the start of bytes and returns how many of them it used; the rest belongs to
    // the caller (bytes it still needs more of, or the start of a next request). Stops once the
    // header is whole, so that an Expect: 100-continue can be answered before the body is read;
    // the next call reads the body.
    std::size_t feed(std::string_view bytes);

    bool headerDone() const;
    // The request can go to its handler: its body has ended, or the kept part is full.
    bool complete() const;
    // The bytes are no request (or stopped being one): nothing more is parsed.
    bool failed() const { return failed_; }
    // The answer to bytes that fail as a header: 431 for a header beyond the limit, 400 for
    // anything else; 0 while none is due. A body that fails gets no answer: the connection ends.
    int refusal() const { return refusal_; }
    // The header asks for an interim 100 Continue before the body.
    bool wantsContinue() const;

    // Once complete: whether the connection may serve a next request (the client asks for it and
    // the whole body has been read), and the HTTP version to answer with.
    bool keepAlive() const;
    unsigned version() const;
    // Once complete: the request, its body moved out. bodyOverflow is set when the body goes on
    // beyond what was read.
    httpRequest take();

  private:
    struct parser;
    std::unique_ptr<parser> p_;
    std::size_t bodyKept_;
    bool failed_ = false;
    int refusal_ = 0;
};

// One request read from bytes that have all arrived: used says how many belong to it. No request
// when the bytes are refused (refusal is 400 or 431: the server answers it and closes) or end
// before the request does (the server waits for more until its time limit).
struct requestRead {
    std::optional<httpRequest> request;
    std::size_t used = 0;
    int refusal = 0;
    bool keepAlive = false;
};
requestRead readRequest(std::string_view bytes, std::size_t bodyKept);

// Overwrites the whole of a connection's read buffer, keeping only the bytes not yet parsed
// (the start of a next request).
void wipeSpentInput(boost::beast::flat_buffer& buffer);

}  // namespace qv
