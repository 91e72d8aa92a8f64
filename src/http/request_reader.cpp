// Beast's request parser with a body of which only the first bytes are kept.
#include "http/request_reader.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/secret.hpp"

namespace qv {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// A request body of which only the first bytes are kept; what goes beyond them is dropped.
// The kept text is reserved whole up front, so that it never leaves a copy behind when it grows.
struct keptBody {
    struct value_type {
        std::string text;
        std::size_t limit = 0;
    };

    class reader {
      public:
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

        void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) {
            body_.text.reserve(body_.limit);
            ec = {};
        }

        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
            ec = {};
            std::size_t seen = 0;
            for (auto b : beast::buffers_range_ref(buffers)) {
                const std::size_t room = body_.limit - std::min(body_.limit, body_.text.size());
                body_.text.append(static_cast<const char*>(b.data()), std::min(room, b.size()));
                seen += b.size();
            }
            return seen;
        }

        void finish(beast::error_code& ec) { ec = {}; }

      private:
        value_type& body_;
    };
};

}  // namespace

struct requestReader::parser {
    http::request_parser<keptBody> p;
};

requestReader::requestReader(std::size_t bodyKept)
    : p_(std::make_unique<parser>()), bodyKept_(bodyKept) {
    p_->p.header_limit(kHeaderLimit);
    // Only the kept part is ever read. (No limit at all must be said with the largest value:
    // this Beast compares the length with the optional itself, and none is smaller than any.)
    p_->p.body_limit(std::numeric_limits<std::uint64_t>::max());
    p_->p.get().body().limit = bodyKept;
}

requestReader::~requestReader() {
    wipe(p_->p.get().body().text);
}

std::size_t requestReader::feed(std::string_view bytes) {
    auto& p = p_->p;
    const bool header = !p.is_header_done();
    std::size_t used = 0;
    // The parser may take a step without using a byte (from the header to the body); two such
    // steps in a row mean that it needs more.
    for (int idle = 0; idle < 2 && used < bytes.size() && !failed_ && !complete();) {
        beast::error_code ec;
        const std::size_t n =
            p.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
        used += n;
        idle = n == 0 ? idle + 1 : 0;
        if (ec == http::error::need_more)
            break;
        if (ec) {
            failed_ = true;
            if (header)
                refusal_ = ec == http::error::header_limit ? 431 : 400;
            break;
        }
        if (header && p.is_header_done()) {
            // The body, when it comes, is read as far as it goes.
            p.eager(true);
            break;
        }
    }
    return used;
}

bool requestReader::headerDone() const {
    return p_->p.is_header_done();
}

bool requestReader::complete() const {
    return p_->p.is_header_done() &&
           (p_->p.is_done() || p_->p.get().body().text.size() >= bodyKept_);
}

bool requestReader::wantsContinue() const {
    return beast::iequals(p_->p.get()[http::field::expect], "100-continue");
}

bool requestReader::keepAlive() const {
    return p_->p.get().keep_alive() && p_->p.is_done();
}

unsigned requestReader::version() const {
    return p_->p.get().version();
}

httpRequest requestReader::take() {
    auto& msg = p_->p.get();
    httpRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    for (const auto& f : msg)
        req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    req.body = std::move(msg.body().text);
    // The rest of a longer body stays unread.
    req.bodyOverflow = !p_->p.is_done();
    return req;
}

requestRead readRequest(std::string_view bytes, std::size_t bodyKept) {
    requestReader reader(bodyKept);
    requestRead out;
    out.used = reader.feed(bytes);
    if (reader.headerDone())
        out.used += reader.feed(bytes.substr(out.used));
    out.refusal = reader.refusal();
    if (reader.complete()) {
        out.keepAlive = reader.keepAlive();
        out.request = reader.take();
    }
    return out;
}

void wipeSpentInput(beast::flat_buffer& buffer) {
    std::string pending = beast::buffers_to_string(buffer.data());
    buffer.clear();
    auto whole = buffer.prepare(buffer.capacity());
    volatile char* p = static_cast<volatile char*>(whole.data());
    for (std::size_t i = 0; i < whole.size(); ++i)
        p[i] = 0;
    if (!pending.empty()) {
        auto room = buffer.prepare(pending.size());
        std::memcpy(room.data(), pending.data(), pending.size());
        buffer.commit(pending.size());
    }
    wipe(pending);
}

}  // namespace qv
