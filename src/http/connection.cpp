// The connection's steps, each on the connection's strand: wait for a request, read its header
// and the kept part of its body, run the handler, write the answer, then wait again or close.
#include "http/connection.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "core/secret.hpp"

namespace qv {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// Largest read buffer of a connection: a whole header (kHeaderLimit) and some of
// the body behind it. Reserved at once, so the buffer is never moved and its one allocation can
// be wiped.
constexpr std::size_t kReadBuffer = 16 << 10;
static_assert(kReadBuffer > kHeaderLimit);

}  // namespace

// The slot is taken here, before start decides anything, so a refused connection also counts as
// open until close releases it.
httpConnection::httpConnection(tcp::socket socket, connectionHost& server)
    : stream_(std::move(socket)), buffer_(kReadBuffer), server_(server), slot_(server.open) {
    buffer_.reserve(kReadBuffer);
}

void httpConnection::start(bool refused) {
    if (server_.stopping || refused)
        return close();
    // The first request has a single limit for both the wait and its header, as beginRequest does
    // not set it anew. A client that connects and sends nothing is dropped by it.
    stream_.expires_after(server_.limits.headerRead);
    waitForRequest();
}

void httpConnection::closeIfIdle() {
    // Connections in other phases go on; write and finished look at stopping and close them after
    // their answer.
    if (phase_ == phase::waiting)
        close();
}

// Races with dispatch on the same atomic: whichever changes kSpare first wins, so a claimed
// connection never starts a handler and a running handler is never claimed.
bool httpConnection::claimForEviction() {
    int expected = kSpare;
    return standing_.compare_exchange_strong(expected, kEvicted);
}

void httpConnection::evict() {
    if (phase_ != phase::handling)
        close();
}

bool httpConnection::enter(phase p) {
    if (phase_ == phase::closed)
        return false;
    phase_ = p;
    return true;
}

void httpConnection::waitForRequest() {
    if (!enter(phase::waiting))
        return;
    if (server_.stopping)
        return close();
    // A client may send its next request early. Those bytes are already in the buffer, and waiting
    // on the socket for more could last until the time limit.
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

void httpConnection::beginRequest() {
    if (!enter(phase::reading))
        return;
    // A later request swaps the idle limit for the header limit once its first bytes are there.
    if (!first_)
        stream_.expires_after(server_.limits.headerRead);
    reader_.emplace(server_.limits.bodyKept);
    readHeader();
}

void httpConnection::feed() {
    const auto data = buffer_.data();
    buffer_.consume(
        reader_->feed(std::string_view(static_cast<const char*>(data.data()), data.size())));
}

template <class Next>
void httpConnection::readMore(Next next) {
    // Asks for exactly the free room, since prepare throws beyond max_size. With a full buffer
    // that would be a read of zero bytes, which is why the callers test bufferFull first.
    stream_.async_read_some(buffer_.prepare(buffer_.max_size() - buffer_.size()),
                            [self = shared_from_this(), next](beast::error_code ec, std::size_t n) {
                                self->buffer_.commit(n);
                                if (ec || self->phase_ == phase::closed)
                                    return self->close();
                                next(*self);
                            });
}

void httpConnection::readHeader() {
    feed();
    if (const int refusal = reader_->refusal())
        return refuseMalformed(refusal == 431);
    if (reader_->headerDone())
        return onHeader();
    if (bufferFull())
        return refuseMalformed(false);
    readMore([](httpConnection& self) { self.readHeader(); });
}

void httpConnection::onHeader() {
    // The header limit ends here; readBody sets a limit of its own for each read.
    stream_.expires_never();
    if (reader_->complete())
        return dispatch();
    // Such a client holds its body back until it gets the interim answer, so reading first would
    // leave both sides waiting.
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

// Feeds before it reads, because the start of the body may have arrived together with the header.
void httpConnection::readBody() {
    feed();
    // A full buffer that the reader cannot use up leaves no room for another read, so the
    // connection ends without an answer.
    if (reader_->failed() || (!reader_->complete() && bufferFull()))
        return close();
    if (reader_->complete())
        return dispatch();
    // Set again before each read: a slow body may take long in total as long as every read brings
    // something in time.
    stream_.expires_after(server_.limits.bodyStall);
    readMore([](httpConnection& self) { self.readBody(); });
}

void httpConnection::refuseMalformed(bool headerTooLarge) {
    // The texts are static because the asynchronous write only refers to their bytes. They carry
    // no Content-Length; the close marks the end of the body.
    static const std::string badRequest =
        "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Connection: close\r\n\r\n400 Bad Request";
    static const std::string tooLarge =
        "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
        "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";
    if (!enter(phase::writing))
        return;
    stream_.expires_after(server_.limits.writeStall);
    net::async_write(
        stream_, net::buffer(headerTooLarge ? tooLarge : badRequest),
        [self = shared_from_this()](beast::error_code, std::size_t) { self->closeGracefully(); });
}

void httpConnection::dispatch() {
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
    // The handler runs off the strand, with its own copy of the context. Its result is posted
    // back, because phase_ and stream_ are used on the strand only. The captured self keeps the
    // connection alive until then, even if it closes meanwhile.
    server_.handlers.spawn(
        [self = shared_from_this(), req = std::move(req), ctx = requestCtx_]() mutable {
            std::optional<httpResponse> res;
            try {
                res = self->server_.handler(req, ctx);
            } catch (const std::exception&) {
                res.reset();  // the connection is dropped, as for any broken handler
            }
            // Placed behind the try block so that the body is wiped after a failed handler too.
            wipe(req.body);
            net::post(self->executor(), [self, res = std::move(res)]() mutable {
                if (!res)
                    return self->close();
                self->write(std::move(*res));
            });
        });
}

void httpConnection::watchClient() {
    stream_.socket().async_wait(
        tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
            // An ended watch, or one that fires after the handling phase, must not cancel the
            // context.
            if (ec || self->phase_ != phase::handling)
                return;
            char c = 0;
            // MSG_PEEK leaves the byte in the socket for the next read. A result of 0 means the
            // client has closed its side; EAGAIN or EINTR means nothing is known yet, and the
            // watch starts again. With data pending the watch ends, as a new wait would complete
            // at once, over and over.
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
void httpConnection::fill(Message& msg, httpResponse& res, bool keep) {
    // insert adds a line for each header, so repeated names such as Set-Cookie all survive; set
    // would keep only the last.
    for (auto& [name, value] : res.headers)
        msg.insert(name, value);
    msg.keep_alive(keep);
}

template <class Body, class Done>
void httpConnection::send(std::shared_ptr<http::response<Body>> msg, Done done) {
    using serializer = http::response_serializer<Body>;
    // The serializer refers to the message without owning it, so both pointers travel together
    // through every step of the write.
    auto sr = std::make_shared<serializer>(*msg);
    sendSome(std::move(msg), std::move(sr), std::move(done));
}

template <class Message, class Serializer, class Done>
void httpConnection::sendSome(std::shared_ptr<Message> msg, std::shared_ptr<Serializer> sr,
                              Done done) {
    stream_.expires_after(server_.limits.writeStall);
    // Taken before the call, because the lambda's captures move sr away and the arguments may be
    // evaluated in any order.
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

void httpConnection::write(httpResponse res) {
    // The handler's result can arrive after the connection has closed; it is dropped here, before
    // standing_ could go back from kGone to kSpare.
    if (phase_ != phase::handling || !enter(phase::writing))
        return;
    // The handler has ended: from here on the connection may make room for a newer one,
    // as a client that never reads the answer must not hold its place.
    standing_.store(kSpare);
    beast::error_code ignored;
    stream_.socket().cancel(ignored);  // ends the client watch
    const bool keep = keepAlive_ && !server_.stopping;
    auto after = std::move(res.afterWrite);
    auto done = [self = shared_from_this(), keep, after = std::move(after)](
                    beast::error_code ec) mutable { self->finished(ec, keep, std::move(after)); };
    // An answer without a body keeps the handler's own Content-Length, so a HEAD request still
    // learns the size.
    if (res.headOnly) {
        auto msg = std::make_shared<http::response<http::empty_body>>(
            static_cast<http::status>(res.status), version_);
        fill(*msg, res, keep);
        send(std::move(msg), std::move(done));
    } else {
        auto msg = std::make_shared<http::response<http::string_body>>(
            static_cast<http::status>(res.status), version_);
        // prepare_payload works the length out from the real body, so it has to run after the body
        // is in place.
        res.erase("Content-Length");
        fill(*msg, res, keep);
        msg->body() = std::move(res.body);
        msg->prepare_payload();
        send(std::move(msg), std::move(done));
    }
}

void httpConnection::finished(beast::error_code ec, bool keep, std::function<void()> after) {
    requestCtx_.cancel();
    // Runs whether the write succeeded or failed, and before the connection closes or waits again.
    if (after)
        after();
    if (ec || phase_ == phase::closed)
        return close();
    // Asks again about stopping, as a shutdown may have begun while the answer was being written.
    if (!keep || server_.stopping)
        return closeGracefully();
    first_ = false;
    stream_.expires_after(server_.limits.idle);
    waitForRequest();
}

void httpConnection::closeGracefully() {
    if (!enter(phase::closing))
        return;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    // One limit for the whole drain, not renewed for each read, so a client that keeps sending
    // cannot hold the connection open.
    stream_.expires_after(std::chrono::seconds(1));
    drain();
}

void httpConnection::drain() {
    stream_.async_read_some(net::buffer(drainBuf_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                self->drained_ += n;
                                // The second bound is 262144 bytes: 64 full reads of 4096 reach it
                                // exactly, and the 65th closes.
                                if (ec || self->drained_ > (256u << 10))
                                    return self->close();
                                self->drain();
                            });
}

void httpConnection::close() {
    if (phase_ == phase::closed)
        return;
    // The phase is set first, so that handlers of the operations ended below find the connection
    // closed and a second close does nothing. kGone makes later claims fail, and the cancelled
    // context tells a running handler to stop. The slot goes last, so whoever waits for the count
    // to reach zero finds the sockets closed.
    phase_ = phase::closed;
    standing_.store(kGone);
    requestCtx_.cancel();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
    slot_.release();
}

}  // namespace qv
