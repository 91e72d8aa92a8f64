// The HTTP/1.1 server on the loopback listener: every connection is served on its own, each
// request's handler runs on a thread of its own, and shutdown is graceful within a deadline.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/context.hpp"
#include "core/error.hpp"
#include "http/message.hpp"
#include "http/stoppable.hpp"

namespace qv {

struct serverLimits {
    Clock::duration headerRead = std::chrono::seconds(5);  // from the first byte (or accept)
    Clock::duration idle = std::chrono::seconds(30);       // keep-alive wait for the next request
    // A body that makes no progress for this long ends its connection.
    Clock::duration bodyStall = std::chrono::seconds(10);
    // An answer (or an interim 100 Continue) whose writing makes no progress for this long ends
    // its connection: a client that never reads cannot hold a connection for good.
    Clock::duration writeStall = std::chrono::seconds(10);
    // Only the beginning of a body is read: the 8192 bytes the handler looks at, and one more
    // that tells it that the body goes on. The rest is never read; the connection closes after
    // the answer.
    std::size_t bodyKept = 8192 + 1;
    // Connections served at once. Beyond it a new connection takes the place of the oldest one
    // that is not running a request handler (one that waits, reads or writes may go), so that a
    // flood of idle, stalled or unread connections cannot keep the page from being answered.
    std::size_t connections = 64;
};

// What the server knows of the requests it serves: each goes to the handler, which answers it.
// The handler gets the request and a context that ends when the client goes away or the server
// stops; an exception it throws drops the connection.
using httpHandler = std::function<httpResponse(const httpRequest&, const Context&)>;

class httpServer final : public stoppable {
  public:
    // Opens the listener on 127.0.0.1 and the port (0: one the system chooses).
    [[nodiscard]] static Result<std::unique_ptr<httpServer>> listen(std::uint16_t port,
                                                                    serverLimits limits = {});
    ~httpServer() override;

    std::uint16_t port() const;
    // Connections open at the moment: accepted and not yet closed.
    std::size_t openConnections() const;

    // Serves until the shutdown begins (true) or accepting fails for good (false). Requests in
    // progress go on after it returns, until stop().
    bool serve(httpHandler handler);
    void shutdown(Clock::duration deadline) override;
    // Ends everything: open requests' contexts are cancelled, I/O stops. Waits at most the given
    // time for running handlers; false when some are still running.
    bool stop(Clock::duration wait);

    struct impl;

  private:
    explicit httpServer(std::unique_ptr<impl> p);
    std::unique_ptr<impl> p_;
};

}  // namespace qv
