// The read buffer of a connection after a request with a body: its whole allocation is wiped,
// and only the bytes of a next request stay.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>

#include "http/request_reader.hpp"

namespace {

void put(boost::beast::flat_buffer& b, std::string_view text) {
    auto room = b.prepare(text.size());
    boost::asio::buffer_copy(room, boost::asio::buffer(text.data(), text.size()));
    b.commit(text.size());
}

std::string whole(boost::beast::flat_buffer& b) {
    const std::string pending = boost::beast::buffers_to_string(b.data());
    b.clear();
    auto all = b.prepare(b.capacity());
    std::string out(static_cast<const char*>(all.data()), all.size());
    b.clear();
    put(b, pending);
    return out;
}

TEST(ReadBuffer, SpentRequestIsWipedAndTheNextOneKept) {
    const std::string request =
        "POST /api/connect HTTP/1.1\r\nHost: x\r\nContent-Length: 40\r\n\r\n"
        R"({"password":"geheim-Passwort-4711"}    )";
    for (const std::string next : {"", "GET /api/status HTTP/1.1\r\nHost: x\r\n\r\n"}) {
        boost::beast::flat_buffer b(16 << 10);
        b.reserve(16 << 10);
        put(b, request + next);
        b.consume(request.size());  // the parser has taken the request
        ASSERT_NE(whole(b).find("geheim-Passwort-4711"), std::string::npos);

        qv::wipeSpentInput(b);
        EXPECT_EQ(boost::beast::buffers_to_string(b.data()), next);
        EXPECT_EQ(whole(b).find("geheim"), std::string::npos);
        EXPECT_EQ(b.capacity(), 16u << 10);  // no new allocation that left the old one unwiped
    }
}

}  // namespace
