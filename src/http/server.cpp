// Boost.Beast server: Asio runs the sockets on two I/O threads, one strand per connection; each
// request's handler runs on a thread of its own so that a long request never holds up another.
// A connection reads a request, hands it to the handler and writes its answer; while the handler
// runs, the connection watches for the client going away.
#include "http/server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/secret.hpp"
#include "core/task_group.hpp"
#include "http/request_reader.hpp"

namespace qv {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {
class connection;
}

// How many connections are open. Each connection holds a slot from its accept until its socket is
// closed, so the count is right however often and in whatever order a connection's ends arrive.
// The slots share the count, as a connection can outlive the server's other parts (one dropped
// with the I/O context).
class connectionCount {
  public:
    class slot {
      public:
        explicit slot(std::shared_ptr<connectionCount> count) : count_(std::move(count)) {
            std::lock_guard lock(count_->mu_);
            ++count_->open_;
        }
        ~slot() { release(); }
        slot(const slot&) = delete;
        slot& operator=(const slot&) = delete;

        // Gives the place back; only the first call counts.
        void release() {
            if (!count_)
                return;
            {
                std::lock_guard lock(count_->mu_);
                --count_->open_;
            }
            count_->cv_.notify_all();
            count_.reset();
        }

      private:
        std::shared_ptr<connectionCount> count_;
    };

    std::size_t open() const {
        std::lock_guard lock(mu_);
        return open_;
    }
    // Waits until every connection has closed or the time has come.
    void waitClosed(Clock::time_point until) {
        std::unique_lock lock(mu_);
        cv_.wait_until(lock, until, [&] { return open_ == 0; });
    }

  private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::size_t open_ = 0;
};

struct httpServer::impl {
    explicit impl(serverLimits l) : limits(l) {}

    void acceptNext();
    void acceptFailed(const beast::error_code& ec);
    void serveEnded(bool byShutdown);
    // Registers a new connection; beyond the limit, returns the connection that makes room for
    // it, or the new one itself when every other one is running a request.
    std::shared_ptr<connection> connectionStarted(const std::shared_ptr<connection>& c);

    serverLimits limits;
    net::io_context ioc;  // first: destroyed last
    tcp::acceptor acceptor{net::make_strand(ioc)};
    net::steady_timer acceptRetry{acceptor.get_executor()};
    Clock::duration retryDelay{};
    std::uint16_t port = 0;
    httpHandler handler;
    Context root = Context::withCancel(Context::background());
    std::atomic<bool> stopping{false};
    std::vector<std::thread> ioThreads;

    std::mutex mu;
    std::condition_variable cv;
    std::list<std::weak_ptr<connection>> connections;
    std::shared_ptr<connectionCount> open = std::make_shared<connectionCount>();
    bool serving = false;
    bool servedUntilShutdown = false;

    taskGroup handlers;  // last: waits for running handlers before the rest goes
};

namespace {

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
            return ec.category() == boost::system::system_category();
        default:
            return false;
    }
}

// Largest read buffer of a connection: a whole header (kHeaderLimit) and some of
// the body behind it. Reserved at once, so the buffer is never moved and its one allocation can
// be wiped.
constexpr std::size_t kReadBuffer = 16 << 10;
static_assert(kReadBuffer > kHeaderLimit);

class connection : public std::enable_shared_from_this<connection> {
  public:
    connection(tcp::socket socket, httpServer::impl& server)
        : stream_(std::move(socket)), buffer_(kReadBuffer), server_(server), slot_(server.open) {
        buffer_.reserve(kReadBuffer);
    }

    void start(bool refused) {
        if (server_.stopping || refused)
            return close();
        stream_.expires_after(server_.limits.headerRead);
        waitForRequest();
    }

    // Called by the shutdown: a connection that waits for its next request goes now.
    void closeIfIdle() {
        if (phase_ == phase::waiting)
            close();
    }

    // Claims this connection to make room for a newer one; fails while its request handler runs
    // or when it has already gone. Any thread.
    bool claimForEviction() {
        int expected = kSpare;
        return standing_.compare_exchange_strong(expected, kEvicted);
    }
    // Ends a claimed connection (on its own strand), one that is writing an answer as well.
    // One that began a request in the meantime has seen the claim and closed itself.
    void evict() {
        if (phase_ != phase::handling)
            close();
    }

    net::any_io_executor executor() { return stream_.get_executor(); }

  private:
    enum class phase { waiting, reading, handling, writing, closing, closed };

    // Moves the connection on. Closed is final: an operation that completes after the close
    // (a write that had finished just before an eviction) cannot bring the connection back.
    [[nodiscard]] bool enter(phase p) {
        if (phase_ == phase::closed)
            return false;
        phase_ = p;
        return true;
    }

    // Whether the connection may be closed to make room: kSpare while it waits, reads, writes or
    // closes; kRunning only while its request handler runs.
    static constexpr int kSpare = 0, kRunning = 1, kEvicted = 2, kGone = 3;

    void waitForRequest() {
        if (!enter(phase::waiting))
            return;
        if (server_.stopping)
            return close();
        if (buffer_.size() > 0)
            return beginRequest();
        stream_.async_read_some(buffer_.prepare(4096),
                                [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                    self->buffer_.commit(n);
                                    if (ec || self->phase_ != phase::waiting)
                                        return self->close();
                                    self->beginRequest();
                                });
    }

    void beginRequest() {
        if (!enter(phase::reading))
            return;
        if (!first_)
            stream_.expires_after(server_.limits.headerRead);
        reader_.emplace(server_.limits.bodyKept);
        readHeader();
    }

    // Hands the reader what the read buffer holds; the bytes it used leave the buffer.
    void feed() {
        const auto data = buffer_.data();
        buffer_.consume(
            reader_->feed(std::string_view(static_cast<const char*>(data.data()), data.size())));
    }

    bool bufferFull() const { return buffer_.size() >= buffer_.max_size(); }

    // Reads what the client sends next into the read buffer and goes on with next; a read that
    // fails (the client has gone, the time limit has passed) ends the connection.
    template <class Next>
    void readMore(Next next) {
        stream_.async_read_some(
            buffer_.prepare(buffer_.max_size() - buffer_.size()),
            [self = shared_from_this(), next](beast::error_code ec, std::size_t n) {
                self->buffer_.commit(n);
                if (ec || self->phase_ == phase::closed)
                    return self->close();
                next(*self);
            });
    }

    // Reads until the header is whole, within the header limit of time.
    void readHeader() {
        feed();
        if (const int refusal = reader_->refusal())
            return refuseMalformed(refusal == 431);
        if (reader_->headerDone())
            return onHeader();
        if (bufferFull())
            return refuseMalformed(false);
        readMore([](connection& self) { self.readHeader(); });
    }

    void onHeader() {
        stream_.expires_never();
        if (reader_->complete())
            return dispatch();
        if (reader_->wantsContinue()) {
            auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_,
                                                                           reader_->version());
            send(cont, [self = shared_from_this()](beast::error_code ec) {
                if (ec || self->phase_ == phase::closed)
                    return self->close();
                self->readBody();
            });
            return;
        }
        readBody();
    }

    // Reads until the body has ended or its kept part is full; every read must make progress
    // within the stall limit.
    void readBody() {
        feed();
        if (reader_->failed() || (!reader_->complete() && bufferFull()))
            return close();
        if (reader_->complete())
            return dispatch();
        stream_.expires_after(server_.limits.bodyStall);
        readMore([](connection& self) { self.readBody(); });
    }

    void refuseMalformed(bool headerTooLarge) {
        static const std::string badRequest =
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\n\r\n400 Bad Request";
        static const std::string tooLarge =
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";
        if (!enter(phase::writing))
            return;
        stream_.expires_after(server_.limits.writeStall);
        net::async_write(stream_, net::buffer(headerTooLarge ? tooLarge : badRequest),
                         [self = shared_from_this()](beast::error_code, std::size_t) {
                             self->closeGracefully();
                         });
    }

    void dispatch() {
        int expected = kSpare;
        if (!standing_.compare_exchange_strong(expected, kRunning))
            return close();  // claimed to make room for a newer connection (or closed)
        if (!enter(phase::handling))
            return;
        stream_.expires_never();
        // The rest of a longer body stays unread; the connection closes after the answer.
        keepAlive_ = reader_->keepAlive();
        version_ = reader_->version();
        httpRequest req = reader_->take();
        const bool overflow = req.bodyOverflow;
        reader_.reset();
        // The raw bytes of a body (a sign-in carries the NAS password) do not stay behind in the
        // read buffer. After a cut body nothing more is parsed: the rest goes as well.
        if (overflow)
            buffer_.consume(buffer_.size());
        if (!req.body.empty() || overflow)
            wipeSpentInput(buffer_);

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
        stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](
                                                                beast::error_code ec) {
            if (ec || self->phase_ != phase::handling)
                return;
            char c = 0;
            ssize_t n =
                ::recv(self->stream_.socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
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
        for (auto& [name, value] : res.headers)
            msg.insert(name, value);
        msg.keep_alive(keep);
    }

    // Writes a message piece by piece; each piece must go out within the write stall limit.
    template <class Body, class Done>
    void send(std::shared_ptr<http::response<Body>> msg, Done done) {
        using serializer = http::response_serializer<Body>;
        auto sr = std::make_shared<serializer>(*msg);
        sendSome(std::move(msg), std::move(sr), std::move(done));
    }

    template <class Message, class Serializer, class Done>
    void sendSome(std::shared_ptr<Message> msg, std::shared_ptr<Serializer> sr, Done done) {
        stream_.expires_after(server_.limits.writeStall);
        auto& s = *sr;
        http::async_write_some(stream_, s,
                               [self = shared_from_this(), msg = std::move(msg), sr = std::move(sr),
                                done = std::move(done)](beast::error_code ec, std::size_t) mutable {
                                   if (!ec && !sr->is_done())
                                       return self->sendSome(std::move(msg), std::move(sr),
                                                             std::move(done));
                                   self->stream_.expires_never();
                                   done(ec);
                               });
    }

    void write(httpResponse res) {
        if (phase_ != phase::handling || !enter(phase::writing))
            return;
        // The handler has ended: from here on the connection may make room for a newer one,
        // as a client that never reads the answer must not hold its place.
        standing_.store(kSpare);
        beast::error_code ignored;
        stream_.socket().cancel(ignored);  // ends the client watch
        const bool keep = keepAlive_ && !server_.stopping;
        auto after = std::move(res.afterWrite);
        auto done = [self = shared_from_this(), keep,
                     after = std::move(after)](beast::error_code ec) mutable {
            self->finished(ec, keep, std::move(after));
        };
        if (res.headOnly) {
            auto msg = std::make_shared<http::response<http::empty_body>>(
                static_cast<http::status>(res.status), version_);
            fill(*msg, res, keep);
            send(std::move(msg), std::move(done));
        } else {
            auto msg = std::make_shared<http::response<http::string_body>>(
                static_cast<http::status>(res.status), version_);
            res.erase("Content-Length");
            fill(*msg, res, keep);
            msg->body() = std::move(res.body);
            msg->prepare_payload();
            send(std::move(msg), std::move(done));
        }
    }

    // A connection claimed for a newer one while it wrote stays claimed: its next request
    // sees the claim and closes.
    void finished(beast::error_code ec, bool keep, std::function<void()> after) {
        requestCtx_.cancel();
        if (after)
            after();
        if (ec || phase_ == phase::closed)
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
        if (!enter(phase::closing))
            return;
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.expires_after(std::chrono::seconds(1));
        drain();
    }

    void drain() {
        stream_.async_read_some(net::buffer(drainBuf_),
                                [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                    self->drained_ += n;
                                    if (ec || self->drained_ > (256u << 10))
                                        return self->close();
                                    self->drain();
                                });
    }

    void close() {
        if (phase_ == phase::closed)
            return;
        phase_ = phase::closed;
        standing_.store(kGone);
        requestCtx_.cancel();
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.socket().close(ignored);
        slot_.release();
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<requestReader> reader_;
    httpServer::impl& server_;
    connectionCount::slot slot_;  // from the accept until the socket is closed
    phase phase_ = phase::waiting;
    std::atomic<int> standing_{kSpare};
    bool first_ = true;
    bool keepAlive_ = false;
    unsigned version_ = 11;
    Context requestCtx_ = Context::withCancel(Context::background());
    std::array<char, 4096> drainBuf_{};
    std::size_t drained_ = 0;
};

}  // namespace

// Accepts with accept4 so that every connection is close-on-exec from its first moment.
void httpServer::impl::acceptNext() {
    acceptor.async_wait(tcp::acceptor::wait_read, [this](beast::error_code ec) {
        if (ec)
            return acceptFailed(ec);
        if (stopping)
            return serveEnded(true);
        const int fd =
            ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return acceptNext();  // the client gave up before we took it
            return acceptFailed(beast::error_code(errno, boost::system::system_category()));
        }
        retryDelay = {};
        tcp::socket s(net::make_strand(ioc));
        s.assign(tcp::v4(), fd, ec);
        if (ec) {
            ::close(fd);
            return acceptNext();
        }
        auto c = std::make_shared<connection>(std::move(s), *this);
        auto victim = connectionStarted(c);
        const bool refused = victim == c;
        if (victim && !refused)
            net::post(victim->executor(), [victim] { victim->evict(); });
        net::dispatch(c->executor(), [c, refused] { c->start(refused); });
        acceptNext();
    });
}

void httpServer::impl::acceptFailed(const beast::error_code& ec) {
    if (stopping)
        return serveEnded(true);
    if (!transientAcceptError(ec))
        return serveEnded(false);
    using namespace std::chrono_literals;
    retryDelay = retryDelay == Clock::duration{} ? Clock::duration(5ms) : retryDelay * 2;
    if (retryDelay > 1s)
        retryDelay = 1s;
    acceptRetry.expires_after(retryDelay);
    acceptRetry.async_wait([this](beast::error_code e) {
        if (e || stopping)
            return serveEnded(true);
        acceptNext();
    });
}

void httpServer::impl::serveEnded(bool byShutdown) {
    std::lock_guard lock(mu);
    if (!serving)
        return;
    serving = false;
    servedUntilShutdown = byShutdown;
    cv.notify_all();
}

std::shared_ptr<connection> httpServer::impl::connectionStarted(
    const std::shared_ptr<connection>& c) {
    std::lock_guard lock(mu);
    connections.remove_if([](const auto& w) { return w.expired(); });
    connections.push_back(c);
    if (open->open() <= limits.connections)  // the new one's slot is counted
        return nullptr;
    // Oldest first: a flood pushes out its own earlier connections, and a page request that
    // is already running is never cut.
    for (auto& w : connections) {
        auto other = w.lock();
        if (other && other != c && other->claimForEviction())
            return other;
    }
    return c;
}

httpServer::httpServer(std::unique_ptr<impl> p) : p_(std::move(p)) {}

httpServer::~httpServer() {
    stop(std::chrono::hours(24 * 365));
}

Result<std::unique_ptr<httpServer>> httpServer::listen(std::uint16_t port, serverLimits limits) {
    auto p = std::make_unique<impl>(limits);
    beast::error_code ec;
    tcp::endpoint ep(net::ip::make_address_v4("127.0.0.1"), port);
    // Close-on-exec from the start: a program we start (the browser opener, and what it starts)
    // must never hold the port after we have gone.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return fail(Error::system(errno, "listen: socket failed"));
    p->acceptor.assign(ep.protocol(), fd, ec);
    if (ec)
        ::close(fd);
    if (!ec)
        p->acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec)
        p->acceptor.bind(ep, ec);
    if (!ec)
        p->acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec)
        return fail(Error::system(ec.value(), "listen: " + ec.message()));
    p->port = p->acceptor.local_endpoint(ec).port();
    if (ec)
        return fail(Error::system(ec.value(), "listen: " + ec.message()));
    return std::unique_ptr<httpServer>(new httpServer(std::move(p)));
}

std::uint16_t httpServer::port() const {
    return p_->port;
}

std::size_t httpServer::openConnections() const {
    return p_->open->open();
}

bool httpServer::serve(httpHandler handler) {
    p_->handler = std::move(handler);
    {
        std::lock_guard lock(p_->mu);
        p_->serving = true;
    }
    net::post(p_->acceptor.get_executor(), [p = p_.get()] { p->acceptNext(); });
    for (int i = 0; i < 2; ++i) {
        p_->ioThreads.emplace_back([p = p_.get()] { p->ioc.run(); });
    }
    std::unique_lock lock(p_->mu);
    p_->cv.wait(lock, [&] { return !p_->serving; });
    return p_->servedUntilShutdown;
}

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
    open.clear();
    p_->open->waitClosed(until);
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
