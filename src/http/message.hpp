// The request and response as the handler sees them: plain values, so that a handler can be
// exercised without sockets. The server converts to and from the wire.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

using headerList = std::vector<std::pair<std::string, std::string>>;

// The first value of a header (names compare without regard to case), or empty.
std::string_view headerValue(const headerList& headers, std::string_view name);
std::size_t headerCount(const headerList& headers, std::string_view name);

struct httpRequest {
    std::string method;  // as sent, e.g. "GET"
    std::string target;  // the request target, e.g. "/api/status?x"
    headerList headers;
    std::string body;
    // The body was longer than the server keeps; only its beginning is in body.
    bool bodyOverflow = false;

    std::string_view header(std::string_view name) const { return headerValue(headers, name); }
};

struct httpResponse {
    int status = 200;
    headerList headers;
    std::string body;
    // Headers only (a HEAD request): Content-Length is already set and no body is written.
    bool headOnly = false;
    // Runs once the response has been written to the client (or given up).
    std::function<void()> afterWrite;

    std::string_view header(std::string_view name) const { return headerValue(headers, name); }
    void set(std::string_view name, std::string value);
    void erase(std::string_view name);
};

// A plain-text refusal: the message and a line feed, with the content type and nosniff set and
// any Content-Length removed.
void plainError(httpResponse& w, int status, std::string_view text);

}  // namespace qv
