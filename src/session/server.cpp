// Boost.Beast server: Asio runs the sockets on two I/O threads, one strand per connection; each
// request's handler runs on a thread of its own so that a long NAS operation never holds up
// another request. While a handler runs, the connection watches for the client going away.
#include "session/server.hpp"

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/secret.hpp"
#include "session/task_group.hpp"

namespace qv {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {
// Accepts HTTP connections on the loopback address and carries each request to a handler and back.
// After listen has bound the port, serve posts the first accept, starts the I/O threads and blocks
// until accepting ends. A connection reads header and body, hands the request to a handler thread,
// gets the answer posted back to its strand, writes it, and then waits for the next request or
// closes. The server's connection list, live count and serving flags are shared under one mutex.
// shutdown lets running requests finish, whereas stop cancels them and joins the threads.
class connection;
}

// State shared by the accept loop, the connections and the public methods. mu guards connections,
// live, serving and servedUntilShutdown; stopping is atomic because the strands read it without
// the lock. Connections hold a plain reference to this object, so it must outlive their callbacks.
struct httpServer::impl {
    explicit impl(serverLimits l) : limits(l) {}

    void acceptNext();
    void acceptFailed(const beast::error_code& ec);
    void serveEnded(bool byShutdown);
    void connectionStarted(const std::shared_ptr<connection>& c);
    void connectionEnded();

    serverLimits limits;
    net::io_context ioc;  // first: destroyed last
    // The acceptor has its own strand. Closing it is posted there too, because it must not run
    // alongside an accept callback on the other I/O thread.
    tcp::acceptor acceptor{net::make_strand(ioc)};
    net::steady_timer acceptRetry{acceptor.get_executor()};
    // Zero means that the last accept succeeded, so the next failure starts again at the shortest
    // delay.
    Clock::duration retryDelay{};
    std::uint16_t port = 0;
    httpHandler handler;
    // Parent of each request's context; stop cancels it to reach the handlers still running.
    Context root = Context::withCancel(Context::background());
    std::atomic<bool> stopping{false};
    std::vector<std::thread> ioThreads;

    std::mutex mu;
    std::condition_variable cv;
    // Weak, so that the list does not keep finished connections alive; their pending operations
    // own them.
    std::list<std::weak_ptr<connection>> connections;
    int live = 0;
    bool serving = false;
    bool servedUntilShutdown = false;

    taskGroup handlers;  // last: waits for running handlers before the rest goes
};

namespace {

// Errors that concern a single connection or a passing shortage of descriptors or memory. The
// listening socket is still good after them, so accepting is tried again instead of ending the
// server.
bool transientAcceptError(const beast::error_code& ec) {
    switch (ec.value()) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        case ECONNABORTED:
        case ECONNRESET:
        case EPROTO:
        case EPERM:
        case EINTR:
            // The numbers mean errno values only in the system category; another category may use
            // the same number for something else.
            return ec.category() == boost::system::system_category();
        default:
            return false;
    }
}

// One client connection, owned by the shared_ptr that each pending callback and the handler thread
// capture. Apart from the handler call, its work runs on the stream's strand, so phase_, the
// buffer and the parser need no lock.
class connection : public std::enable_shared_from_this<connection> {
  public:
    connection(tcp::socket socket, httpServer::impl& server)
        : stream_(std::move(socket)), server_(server) {}

    void start() {
        // A shutdown can begin between the accept and this call. The connection is already counted
        // in live, so it has to go through close() to be counted out again.
        if (server_.stopping)
            return close();
        stream_.expires_after(server_.limits.headerRead);
        waitForRequest();
    }

    // Called by the shutdown: a connection that waits for its next request goes now.
    void closeIfIdle() {
        // In other phases a request is under way; it is left to finish, and write and finished
        // then see stopping and end the connection.
        if (phase_ == phase::waiting)
            close();
    }

    net::any_io_executor executor() { return stream_.get_executor(); }

  private:
    // The usual round is waiting, reading, handling, writing and back to waiting. A malformed
    // request goes from reading straight to writing; closed is final.
    enum class phase { waiting, reading, handling, writing, closing, closed };

    void waitForRequest() {
        // Set before stopping is read: if a shutdown raises the flag just after the check, the
        // closeIfIdle it posts finds the connection waiting and closes it.
        phase_ = phase::waiting;
        if (server_.stopping)
            return close();
        // Bytes of a next request may have arrived with the previous one. They are already off the
        // socket, so waiting for a new read could stall although a request is at hand.
        if (buffer_.size() > 0)
            return beginRequest();
        stream_.async_read_some(buffer_.prepare(4096),
                                [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                    self->buffer_.commit(n);
                                    // closeIfIdle ends this read by closing the socket; the
                                    // callback then calls close() a second time, which does
                                    // nothing.
                                    if (ec || self->phase_ != phase::waiting)
                                        return self->close();
                                    self->beginRequest();
                                });
    }

    void beginRequest() {
        phase_ = phase::reading;
        // The first request keeps the deadline set in start, which covers the wait and the header
        // together. A later one has waited under the idle limit and gets a fresh header limit once
        // its first bytes are in.
        if (!first_)
            stream_.expires_after(server_.limits.headerRead);
        // A parser serves one message only, so each request gets a new one, while buffer_ carries
        // over any bytes read beyond the last message.
        parser_.emplace();
        parser_->body_limit(server_.limits.bodyKept);
        http::async_read_header(
            stream_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
    }

    void onHeader(beast::error_code ec) {
        // A Content-Length above the limit is already reported with the header. The handler still
        // runs and is told through bodyOverflow.
        if (ec == http::error::body_limit)
            return dispatch(true);
        if (ec) {
            // Only HTTP parse errors get an answer. end_of_stream and partial_message belong to
            // the same category but mean that the client has gone; timeouts and socket errors
            // belong to others. Those cases just close.
            const bool malformed =
                ec.category() == http::make_error_code(http::error::bad_method).category() &&
                ec != http::error::end_of_stream && ec != http::error::partial_message;
            if (malformed) {
                return refuseMalformed(ec == http::error::header_limit);
            }
            return close();
        }
        stream_.expires_never();
        if (parser_->is_done())
            return dispatch(false);
        auto expect = parser_->get()[http::field::expect];
        // Such a client may hold its body back until it sees the interim answer, so that is
        // written before the body is read. The callback captures cont because async_write only
        // refers to the message.
        if (beast::iequals(expect, "100-continue")) {
            auto cont = std::make_shared<http::response<http::empty_body>>(
                http::status::continue_, parser_->get().version());
            http::async_write(stream_, *cont,
                              [self = shared_from_this(), cont](beast::error_code ec, std::size_t) {
                                  if (ec)
                                      return self->close();
                                  self->readBody();
                              });
            return;
        }
        readBody();
    }

    void readBody() {
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             // Reached when the size was not announced in the header, as with a
                             // chunked body that grows past the limit.
                             if (ec == http::error::body_limit)
                                 return self->dispatch(true);
                             if (ec)
                                 return self->close();
                             self->dispatch(false);
                         });
    }

    void refuseMalformed(bool headerTooLarge) {
        // Static because net::buffer does not own the text, which must stay valid until the
        // asynchronous write has ended.
        static const std::string badRequest =
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\n\r\n400 Bad Request";
        static const std::string tooLarge =
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";
        phase_ = phase::writing;
        stream_.expires_after(server_.limits.headerRead);
        net::async_write(stream_, net::buffer(headerTooLarge ? tooLarge : badRequest),
                         [self = shared_from_this()](beast::error_code, std::size_t) {
                             self->closeGracefully();
                         });
    }

    // Copies the request out of the parser, which is then dropped, and runs the handler away from
    // the I/O threads. The result returns through net::post, since the stream and phase_ may be
    // used only on the strand.
    void dispatch(bool overflow) {
        phase_ = phase::handling;
        stream_.expires_never();
        auto& msg = parser_->get();
        httpRequest req;
        req.method = std::string(msg.method_string());
        req.target = std::string(msg.target());
        for (const auto& f : msg) {
            req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        }
        req.body = std::move(msg.body());
        req.bodyOverflow = overflow;
        // After an overflow the rest of the body is still unread and would be taken for the next
        // request, so the connection cannot be reused.
        keepAlive_ = msg.keep_alive() && !overflow;
        version_ = msg.version();
        parser_.reset();

        requestCtx_ = Context::withCancel(server_.root);
        watchClient();
        server_.handlers.spawn(
            [self = shared_from_this(), req = std::move(req), ctx = requestCtx_]() mutable {
                std::optional<httpResponse> res;
                try {
                    res = self->server_.handler(req, ctx);
                } catch (const std::exception&) {
                    res.reset();  // the connection is dropped, as for any broken handler
                }
                // Runs whether the handler returned or threw, and before the answer is posted: the
                // body of a connect request holds the NAS password.
                wipe(req.body);
                net::post(self->executor(), [self, res = std::move(res)]() mutable {
                    if (!res)
                        return self->close();
                    self->write(std::move(*res));
                });
            });
    }

    // Ends the request's context when the client closes its side while the handler runs.
    void watchClient() {
        // Waits for readability without consuming anything; the peek below then tells a closed
        // connection from data.
        stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](
                                                                beast::error_code ec) {
            // write may have moved on while this callback was already queued, so the phase is
            // checked as well as the error.
            if (ec || self->phase_ != phase::handling)
                return;
            char c = 0;
            ssize_t n =
                ::recv(self->stream_.socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
            // With MSG_PEEK the byte stays in the socket. A result of 0 means that the client
            // closed its side, -1 with EAGAIN is a false alarm and the watch is renewed, and 1
            // means that more data has arrived.
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                self->requestCtx_.cancel();
                return;
            }
            if (n < 0)
                return self->watchClient();
            // Bytes of a next request: they wait their turn.
        });
    }

    template <class Message>
    void fill(Message& msg, httpResponse& res, bool keep) {
        // insert adds a field even if the name is already there, so repeated headers are all sent.
        for (auto& [name, value] : res.headers)
            msg.insert(name, value);
        msg.keep_alive(keep);
    }

    void write(httpResponse res) {
        if (phase_ != phase::handling)
            return;
        phase_ = phase::writing;
        beast::error_code ignored;
        stream_.socket().cancel(ignored);  // ends the client watch
        // Fixed before the header is written, so that the Connection header tells the client what
        // will happen. finished checks stopping again for a shutdown that begins during the write.
        const bool keep = keepAlive_ && !server_.stopping;
        auto after = std::move(res.afterWrite);
        auto done = [self = shared_from_this(), keep, after = std::move(after)](
                        beast::error_code ec, std::size_t) mutable {
            self->finished(ec, keep, std::move(after));
        };
        if (res.headOnly) {
            auto msg = std::make_shared<http::response<http::empty_body>>(
                static_cast<http::status>(res.status), version_);
            fill(*msg, res, keep);
            out_ = msg;
            http::async_write(stream_, *msg, std::move(done));
        } else {
            auto msg = std::make_shared<http::response<http::string_body>>(
                static_cast<http::status>(res.status), version_);
            // prepare_payload sets the length from the actual body, so the handler's value is
            // dropped. The head-only branch keeps it, as there is no body to measure.
            res.erase("Content-Length");
            fill(*msg, res, keep);
            msg->body() = std::move(res.body);
            msg->prepare_payload();
            // async_write does not own the message; out_ keeps it alive until finished resets it.
            // It is a shared_ptr<void> because the two branches have different message types.
            out_ = msg;
            http::async_write(stream_, *msg, std::move(done));
        }
    }

    void finished(beast::error_code ec, bool keep, std::function<void()> after) {
        requestCtx_.cancel();
        out_.reset();
        // Called before the error check, so it also runs when the write failed: the shutdown asked
        // for by quitRoute does not depend on the client still being there.
        if (after)
            after();
        if (ec)
            return close();
        if (!keep || server_.stopping)
            return closeGracefully();
        first_ = false;
        stream_.expires_after(server_.limits.idle);
        waitForRequest();
    }

    // Half-closes and reads what the client still sends for a moment, so that the answer is
    // not lost to a reset.
    void closeGracefully() {
        phase_ = phase::closing;
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        // Set once and not renewed by drain, so the whole drain lasts about a second at most,
        // however slowly the client sends.
        stream_.expires_after(std::chrono::seconds(1));
        drain();
    }

    void drain() {
        stream_.async_read_some(net::buffer(drainBuf_),
                                [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                    self->drained_ += n;
                                    // The cap is 256 * 1024 = 262144 bytes. At up to 4096 bytes a
                                    // read, 64 full reads just reach it and the 65th goes over and
                                    // closes.
                                    if (ec || self->drained_ > (256u << 10))
                                        return self->close();
                                    self->drain();
                                });
    }

    void close() {
        // Several callbacks can end up here for one connection; live must go down only once.
        if (phase_ == phase::closed)
            return;
        phase_ = phase::closed;
        requestCtx_.cancel();
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.socket().close(ignored);
        server_.connectionEnded();
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    httpServer::impl& server_;
    phase phase_ = phase::waiting;
    bool first_ = true;
    bool keepAlive_ = false;
    // Beast's number for HTTP/1.1: major version times ten plus minor.
    unsigned version_ = 11;
    Context requestCtx_ = Context::withCancel(Context::background());
    std::shared_ptr<void> out_;
    std::array<char, 4096> drainBuf_{};
    std::size_t drained_ = 0;
};

}  // namespace

// Keeps one accept pending at a time, each success asking for the next. The callback holds a plain
// this, which stays valid because stop joins the I/O threads before the object goes.
void httpServer::impl::acceptNext() {
    acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket s) {
        if (ec)
            return acceptFailed(ec);
        retryDelay = {};
        if (stopping) {
            beast::error_code ignored;
            s.close(ignored);
            return serveEnded(true);
        }
        auto c = std::make_shared<connection>(std::move(s), *this);
        // Counted before start is dispatched, since start may close at once and must find its own
        // count to take back.
        connectionStarted(c);
        net::dispatch(c->executor(), [c] { c->start(); });
        acceptNext();
    });
}

void httpServer::impl::acceptFailed(const beast::error_code& ec) {
    if (stopping)
        return serveEnded(true);
    if (!transientAcceptError(ec))
        return serveEnded(false);
    using namespace std::chrono_literals;
    // Doubles from 5 ms through 10, 20 and so on to 640; the next step, 1280, is cut to 1000 ms
    // and stays there until an accept succeeds.
    retryDelay = retryDelay == Clock::duration{} ? Clock::duration(5ms) : retryDelay * 2;
    if (retryDelay > 1s)
        retryDelay = 1s;
    acceptRetry.expires_after(retryDelay);
    acceptRetry.async_wait([this](beast::error_code e) {
        // A cancelled timer means that shutdown or stop was called, so this counts as a planned
        // end.
        if (e || stopping)
            return serveEnded(true);
        acceptNext();
    });
}

void httpServer::impl::serveEnded(bool byShutdown) {
    std::lock_guard lock(mu);
    // Only the first call after serve began decides the outcome; later ones must not overwrite it.
    if (!serving)
        return;
    serving = false;
    servedUntilShutdown = byShutdown;
    cv.notify_all();
}

void httpServer::impl::connectionStarted(const std::shared_ptr<connection>& c) {
    std::lock_guard lock(mu);
    // Clears out entries of destroyed connections at each new one, so the list does not grow over
    // the server's lifetime.
    connections.remove_if([](const auto& w) { return w.expired(); });
    connections.push_back(c);
    ++live;
}

void httpServer::impl::connectionEnded() {
    std::lock_guard lock(mu);
    --live;
    // notify_all because serve and shutdown wait on the same condition variable for different
    // things; waking just one could pick the wrong waiter.
    cv.notify_all();
}

httpServer::httpServer(std::unique_ptr<impl> p) : p_(std::move(p)) {}

httpServer::~httpServer() {
    // A year is in effect no limit: the handlers use p_ and must be done before it is destroyed.
    stop(std::chrono::hours(24 * 365));
}

Result<std::unique_ptr<httpServer>> httpServer::listen(std::uint16_t port, serverLimits limits) {
    auto p = std::make_unique<impl>(limits);
    beast::error_code ec;
    tcp::endpoint ep(net::ip::make_address_v4("127.0.0.1"), port);
    p->acceptor.open(ep.protocol(), ec);
    if (!ec)
        p->acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec)
        p->acceptor.bind(ep, ec);
    if (!ec)
        p->acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec)
        return fail(Error::system(ec.value(), "listen: " + ec.message()));
    // With port 0 the system picks a free one, so the real number is read back from the socket.
    p->port = p->acceptor.local_endpoint(ec).port();
    if (ec)
        return fail(Error::system(ec.value(), "listen: " + ec.message()));
    return std::unique_ptr<httpServer>(new httpServer(std::move(p)));
}

std::uint16_t httpServer::port() const {
    return p_->port;
}

bool httpServer::serve(httpHandler handler) {
    p_->handler = std::move(handler);
    {
        std::lock_guard lock(p_->mu);
        // Set before the first accept is posted. serveEnded ignores calls while serving is false,
        // so an early failure would otherwise be lost and the wait below would not end.
        p_->serving = true;
    }
    // Posted before the threads start, because io_context::run returns at once when there is no
    // work.
    net::post(p_->acceptor.get_executor(), [p = p_.get()] { p->acceptNext(); });
    for (int i = 0; i < 2; ++i) {
        p_->ioThreads.emplace_back([p = p_.get()] { p->ioc.run(); });
    }
    std::unique_lock lock(p_->mu);
    p_->cv.wait(lock, [&] { return !p_->serving; });
    return p_->servedUntilShutdown;
}

// Stops accepting, closes waiting connections and gives the others until the deadline. It does not
// cancel handlers and returns no sign of whether all connections ended in time.
void httpServer::shutdown(Clock::duration deadline) {
    const auto until = Clock::now() + deadline;
    p_->stopping = true;
    net::post(p_->acceptor.get_executor(), [p = p_.get()] {
        beast::error_code ignored;
        p->acceptor.close(ignored);
        p->acceptRetry.cancel();
    });
    std::vector<std::shared_ptr<connection>> open;
    {
        std::lock_guard lock(p_->mu);
        for (auto& w : p_->connections) {
            if (auto c = w.lock())
                open.push_back(std::move(c));
        }
    }
    for (auto& c : open)
        net::post(c->executor(), [c] { c->closeIfIdle(); });
    // Gives up these references before the wait, so that connections can be destroyed as they
    // finish.
    open.clear();
    std::unique_lock lock(p_->mu);
    p_->cv.wait_until(lock, until, [&] { return p_->live <= 0; });
}

bool httpServer::stop(Clock::duration wait) {
    if (!p_)
        return true;
    p_->stopping = true;
    p_->root.cancel();
    net::post(p_->acceptor.get_executor(), [p = p_.get()] {
        beast::error_code ignored;
        p->acceptor.close(ignored);
        p->acceptRetry.cancel();
    });
    // Waits while the I/O threads still run, so answers of ending handlers can be posted and
    // written. A false result means that some handler outlasted the wait.
    const bool handlersDone = p_->handlers.waitFor(wait);
    p_->ioc.stop();
    for (auto& t : p_->ioThreads) {
        if (t.joinable())
            t.join();
    }
    p_->ioThreads.clear();
    return handlersDone;
}

}  // namespace qv
