// The assistant's only entrance: every HTTP request passes the guard (host, origin, session
// token, POST origin) before a route or a page file answers it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "http/message.hpp"
#include "session/session.hpp"

namespace qv {

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'";

// The request target split into its decoded path, its raw query and, for the absolute form,
// the host it names; none when the target cannot be read.
struct requestTarget {
    std::string path;
    std::string query;
    std::optional<std::string> host;
};
std::optional<requestTarget> parseTarget(std::string_view target);

// Answers one request. requestCtx ends when the client goes away (or the server stops); the
// route deadlines hang off it.
httpResponse handler(session& s, const httpRequest& r, const Context& requestCtx);

}  // namespace qv
