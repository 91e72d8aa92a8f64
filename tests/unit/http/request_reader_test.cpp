// Requests read from bytes with the server's limits, as the connections and the fuzz target read
// them: the header limit, the body cut-off and where one request ends and the next begins.
#include <gtest/gtest.h>

#include <string>

#include "http/request_reader.hpp"

namespace {

constexpr std::size_t kKept = 8192 + 1;

std::string post(std::size_t declared, std::string body, std::string extra = "") {
    return "POST /api/connect HTTP/1.1\r\nHost: x\r\n" + extra +
           "Content-Length: " + std::to_string(declared) + "\r\n\r\n" + body;
}

TEST(RequestReader, ReadsOneRequestWithTheServersLimits) {
    const std::string get = "GET /api/status?x HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n\r\n";
    const std::string chunked =
        "POST /api/connect HTTP/1.1\r\nHost: x\r\n"
        "Transfer-Encoding: chunked\r\n\r\n4000\r\n" +
        std::string(0x4000, 'b') + "\r\n";
    struct {
        const char* name;
        std::string bytes;
        bool request;  // a whole request (or its kept part) was read
        int refusal;
        std::size_t kept;
        bool overflow, keepAlive;
    } cases[] = {
        {"plain GET", get, true, 0, 0, false, true},
        {"GET, closing", "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", true, 0, 0,
         false, false},
        {"whole body", post(100, std::string(100, 'a')), true, 0, 100, false, true},
        {"exactly what is kept", post(kKept, std::string(kKept, 'a')), true, 0, kKept, false, true},
        {"longer body, all of it here", post(20000, std::string(20000, 'a')), true, 0, kKept, false,
         true},
        {"longer body promised", post(1000000, std::string(20000, 'a')), true, 0, kKept, true,
         false},
        {"chunked body cut", chunked, true, 0, kKept, true, false},
        {"body still to come", post(100, std::string(50, 'a')), false, 0, 0, false, false},
        {"header still to come", "GET / HTTP/1.1\r\nHost", false, 0, 0, false, false},
        {"no HTTP", "NOT HTTP\r\n\r\n", false, 400, 0, false, false},
        {"bad length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: x\r\n\r\n", false, 400, 0,
         false, false},
        {"header too large", "GET / HTTP/1.1\r\nX: " + std::string(9000, 'h') + "\r\n\r\n", false,
         431, 0, false, false},
    };
    for (const auto& c : cases) {
        const auto read = qv::readRequest(c.bytes, kKept);
        EXPECT_EQ(read.request.has_value(), c.request) << c.name;
        EXPECT_EQ(read.refusal, c.refusal) << c.name;
        if (!read.request)
            continue;
        EXPECT_EQ(read.request->body.size(), c.kept) << c.name;
        EXPECT_EQ(read.request->bodyOverflow, c.overflow) << c.name;
        EXPECT_EQ(read.keepAlive, c.keepAlive) << c.name;
    }

    const auto read = qv::readRequest(get, kKept);
    ASSERT_TRUE(read.request);
    EXPECT_EQ(read.request->method, "GET");
    EXPECT_EQ(read.request->target, "/api/status?x");
    EXPECT_EQ(read.request->header("x-a"), "1");
}

// Pipelined requests: each read ends where its request ends, the next one's bytes are left.
TEST(RequestReader, LeavesTheNextRequestsBytes) {
    const std::string first = post(5, "{   }");
    const std::string second = "GET /b HTTP/1.1\r\nHost: x\r\n\r\n";
    const auto one = qv::readRequest(first + second, kKept);
    ASSERT_TRUE(one.request);
    EXPECT_EQ(one.used, first.size());
    EXPECT_EQ(one.request->body, "{   }");
    const auto two = qv::readRequest(std::string_view(first + second).substr(one.used), kKept);
    ASSERT_TRUE(two.request);
    EXPECT_EQ(two.used, second.size());
    EXPECT_EQ(two.request->target, "/b");
}

// Fed piece by piece as a connection receives them: the header first (an Expect: 100-continue is
// seen before any body byte is read), then the body up to the kept part.
TEST(RequestReader, FedInPieces) {
    qv::requestReader reader(16);
    const std::string header = post(1000, "", "Expect: 100-continue\r\n");
    const std::string bytes = header + std::string(40, 'z');
    std::size_t used = 0;
    for (std::size_t end = 1; end <= header.size() && !reader.headerDone(); ++end)
        used += reader.feed(std::string_view(bytes).substr(used, end - used));
    ASSERT_TRUE(reader.headerDone());
    EXPECT_EQ(used, header.size());
    EXPECT_TRUE(reader.wantsContinue());
    EXPECT_FALSE(reader.complete());
    used += reader.feed(std::string_view(bytes).substr(used, 10));
    EXPECT_FALSE(reader.complete());
    used += reader.feed(std::string_view(bytes).substr(used));
    ASSERT_TRUE(reader.complete());
    EXPECT_FALSE(reader.keepAlive());
    const auto req = reader.take();
    EXPECT_EQ(req.body, std::string(16, 'z'));
    EXPECT_TRUE(req.bodyOverflow);
}

}  // namespace
