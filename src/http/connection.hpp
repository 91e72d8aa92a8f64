// One connection of the HTTP server: it reads a request, hands it to the handler on a thread of
// its own and writes the answer; while the handler runs, it watches for the client going away.
// Only the server makes connections.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/context.hpp"
#include "core/task_group.hpp"
#include "http/message.hpp"
#include "http/request_reader.hpp"
#include "http/server.hpp"

namespace qv {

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

// What the connections share with their server.
struct connectionHost {
    explicit connectionHost(serverLimits l) : limits(l) {}

    serverLimits limits;
    std::atomic<bool> stopping{false};
    httpHandler handler;
    Context root = Context::withCancel(Context::background());
    std::shared_ptr<connectionCount> open = std::make_shared<connectionCount>();
    taskGroup handlers;  // last: waits for running handlers before the rest goes
};

class httpConnection : public std::enable_shared_from_this<httpConnection> {
    using tcp = boost::asio::ip::tcp;

  public:
    httpConnection(tcp::socket socket, connectionHost& server);

    // Begins with the first request's wait; a refused connection (beyond the limit, with no
    // other to make room) closes at once.
    void start(bool refused);

    // Called by the shutdown: a connection that waits for its next request goes now.
    void closeIfIdle();

    // Claims this connection to make room for a newer one; fails while its request handler runs
    // or when it has already gone. Any thread.
    bool claimForEviction();
    // Ends a claimed connection (on its own strand), one that is writing an answer as well.
    // One that began a request in the meantime has seen the claim and closed itself.
    void evict();

    boost::asio::any_io_executor executor() { return stream_.get_executor(); }

  private:
    enum class phase { waiting, reading, handling, writing, closing, closed };

    // Moves the connection on. Closed is final: an operation that completes after the close
    // (a write that had finished just before an eviction) cannot bring the connection back.
    [[nodiscard]] bool enter(phase p);

    // Whether the connection may be closed to make room: kSpare while it waits, reads, writes or
    // closes; kRunning only while its request handler runs.
    static constexpr int kSpare = 0, kRunning = 1, kEvicted = 2, kGone = 3;

    void waitForRequest();
    void beginRequest();

    // Hands the reader what the read buffer holds; the bytes it used leave the buffer.
    void feed();

    bool bufferFull() const { return buffer_.size() >= buffer_.max_size(); }

    // Reads what the client sends next into the read buffer and goes on with next; a read that
    // fails (the client has gone, the time limit has passed) ends the connection.
    template <class Next>
    void readMore(Next next);

    // Reads until the header is whole, within the header limit of time.
    void readHeader();
    void onHeader();

    // Reads until the body has ended or its kept part is full; every read must make progress
    // within the stall limit.
    void readBody();

    void refuseMalformed(bool headerTooLarge);
    void dispatch();

    // Ends the request's context when the client closes its side while the handler runs.
    void watchClient();

    template <class Message>
    void fill(Message& msg, httpResponse& res, bool keep);

    // Writes a message piece by piece; each piece must go out within the write stall limit.
    template <class Body, class Done>
    void send(std::shared_ptr<boost::beast::http::response<Body>> msg, Done done);
    template <class Message, class Serializer, class Done>
    void sendSome(std::shared_ptr<Message> msg, std::shared_ptr<Serializer> sr, Done done);

    void write(httpResponse res);

    // A connection claimed for a newer one while it wrote stays claimed: its next request
    // sees the claim and closes.
    void finished(boost::beast::error_code ec, bool keep, std::function<void()> after);

    // Half-closes and reads what the client still sends for a moment, so that the answer is
    // not lost to a reset.
    void closeGracefully();
    void drain();
    void close();

    boost::beast::tcp_stream stream_;
    boost::beast::flat_buffer buffer_;
    std::optional<requestReader> reader_;
    connectionHost& server_;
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

}  // namespace qv
