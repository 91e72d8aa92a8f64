// Header access for the handler's request and response values.
#include "http/message.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace qv {
// Searches headers in list order without regard to letter case, allowing for repeated names.
// Setting a header removes every match and appends one entry, and plainError uses this to turn a
// response into a text refusal.
std::string_view headerValue(const headerList& headers, std::string_view name) {
    for (const auto& [k, v] : headers) {
        if (equalsIgnoringAsciiCase(k, name))
            return v;
    }
    // An absent header and an empty one look the same here; headerCount tells them apart.
    return {};
}

std::size_t headerCount(const headerList& headers, std::string_view name) {
    return std::ranges::count_if(
        headers, [&](const auto& h) { return equalsIgnoringAsciiCase(h.first, name); });
}

void httpResponse::set(std::string_view name, std::string value) {
    erase(name);
    headers.emplace_back(std::string(name), std::move(value));
}

void httpResponse::erase(std::string_view name) {
    std::erase_if(headers, [&](const auto& h) { return equalsIgnoringAsciiCase(h.first, name); });
}

void plainError(httpResponse& w, int status, std::string_view text) {
    // A length set for an earlier body would not match the new text.
    w.erase("Content-Length");
    w.set("Content-Type", "text/plain; charset=utf-8");
    w.set("X-Content-Type-Options", "nosniff");
    w.status = status;
    w.body.assign(text);
    w.body.push_back('\n');
}

}  // namespace qv
