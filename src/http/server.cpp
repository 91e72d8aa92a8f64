// Boost.Beast server: Asio runs the sockets on two I/O threads, one strand per connection; each
// request's handler runs on a thread of its own so that a long request never holds up another.
// The server accepts, keeps the connections within their limit and shuts down; a connection
// (http/connection.hpp) serves its requests.
#include "http/server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>

#include "http/connection.hpp"

namespace qv {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

struct httpServer::impl {
    explicit impl(serverLimits l) : host(l) {}

    void acceptNext();
    void acceptFailed(const beast::error_code& ec);
    void serveEnded(bool byShutdown);
    // Registers a new connection; beyond the limit, returns the connection that makes room for
    // it, or the new one itself when every other one is running a request.
    std::shared_ptr<httpConnection> connectionStarted(const std::shared_ptr<httpConnection>& c);

    net::io_context ioc;  // first: destroyed last
    tcp::acceptor acceptor{net::make_strand(ioc)};
    net::steady_timer acceptRetry{acceptor.get_executor()};
    Clock::duration retryDelay{};
    std::uint16_t port = 0;
    std::vector<std::thread> ioThreads;

    std::mutex mu;
    std::condition_variable cv;
    std::list<std::weak_ptr<httpConnection>> connections;
    bool serving = false;
    bool servedUntilShutdown = false;

    // Last: its running handlers are waited for before the rest goes.
    connectionHost host;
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

}  // namespace

// Accepts with accept4 so that every connection is close-on-exec from its first moment.
void httpServer::impl::acceptNext() {
    acceptor.async_wait(tcp::acceptor::wait_read, [this](beast::error_code ec) {
        if (ec)
            return acceptFailed(ec);
        if (host.stopping)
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
        auto c = std::make_shared<httpConnection>(std::move(s), host);
        auto victim = connectionStarted(c);
        const bool refused = victim == c;
        if (victim && !refused)
            net::post(victim->executor(), [victim] { victim->evict(); });
        net::dispatch(c->executor(), [c, refused] { c->start(refused); });
        acceptNext();
    });
}

void httpServer::impl::acceptFailed(const beast::error_code& ec) {
    if (host.stopping)
        return serveEnded(true);
    if (!transientAcceptError(ec))
        return serveEnded(false);
    using namespace std::chrono_literals;
    retryDelay = retryDelay == Clock::duration{} ? Clock::duration(5ms) : retryDelay * 2;
    if (retryDelay > 1s)
        retryDelay = 1s;
    acceptRetry.expires_after(retryDelay);
    acceptRetry.async_wait([this](beast::error_code e) {
        if (e || host.stopping)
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

std::shared_ptr<httpConnection> httpServer::impl::connectionStarted(
    const std::shared_ptr<httpConnection>& c) {
    std::lock_guard lock(mu);
    connections.remove_if([](const auto& w) { return w.expired(); });
    connections.push_back(c);
    if (host.open->open() <= host.limits.connections)  // the new one's slot is counted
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
    return p_->host.open->open();
}

bool httpServer::serve(httpHandler handler) {
    p_->host.handler = std::move(handler);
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
    p_->host.stopping = true;
    net::post(p_->acceptor.get_executor(), [p = p_.get()] {
        beast::error_code ignored;
        p->acceptor.close(ignored);
        p->acceptRetry.cancel();
    });
    std::vector<std::shared_ptr<httpConnection>> open;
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
    p_->host.open->waitClosed(until);
}

bool httpServer::stop(Clock::duration wait) {
    if (!p_)
        return true;
    p_->host.stopping = true;
    p_->host.root.cancel();
    net::post(p_->acceptor.get_executor(), [p = p_.get()] {
        beast::error_code ignored;
        p->acceptor.close(ignored);
        p->acceptRetry.cancel();
    });
    const bool handlersDone = p_->host.handlers.waitFor(wait);
    p_->ioc.stop();
    for (auto& t : p_->ioThreads) {
        if (t.joinable())
            t.join();
    }
    p_->ioThreads.clear();
    return handlersDone;
}

}  // namespace qv
