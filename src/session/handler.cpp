// Request guard in its fixed order, then dispatch to a route or to the page files.
#include "session/handler.hpp"

#include "core/hex.hpp"
#include "core/secret.hpp"
#include "http/static_files.hpp"
#include "session/routes.hpp"

namespace qv {
namespace {

// Decides whether an HTTP request may be answered, and by what. handler passes it to guard, which
// splits the target with parseTarget and checks host, origin and, under /api/, the bearer value,
// then calls dispatch for a route or serveStatic for a page file. The first check that fails
// writes its answer and ends the request, so their order decides which error the client sees. HEAD
// answers lose their body only at the very end.
std::optional<std::string> percentDecode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        // Both digits must still be there: "%4" at the end of the text is refused, not kept as it
        // stands.
        if (i + 2 >= s.size())
            return std::nullopt;
        int hi = hexValue(s[i + 1]);
        int lo = hexValue(s[i + 2]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        // For "%2F" this is 2 * 16 + 15 = 47, the slash.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

// Only s is folded to lower case, so prefix must be given in lower case.
bool startsWithIgnoringCase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i])
            return false;
    }
    return true;
}

void setSecurityHeaders(httpResponse& w) {
    w.set("Cache-Control", "no-store");
    w.set("X-Content-Type-Options", "nosniff");
    w.set("Referrer-Policy", "no-referrer");
    w.set("Content-Security-Policy", std::string(kContentSecurityPolicy));
}

void dispatch(session& s, const httpRequest& r, httpResponse& w, std::string_view path,
              const Context& routeCtx) {
    if (path == "/api/meta" || path == "/api/status") {
        if (r.method != "GET")
            return plainError(w, 405, "Nicht erlaubt");
        return path == "/api/meta" ? metaRoute(s, r, w) : statusRoute(s, r, w);
    }
    if (path == "/api/challenge")
        return challengeRoute(s, r, w);
    if (path == "/api/connect")
        return connectRoute(s, r, w, routeCtx);
    if (path == "/api/folders")
        return foldersRoute(s, r, w, routeCtx);
    if (path == "/api/install")
        return installRoute(s, r, w);
    if (path == "/api/forget-host")
        return forgetHostRoute(s, r, w, routeCtx);
    if (path == "/api/quit")
        return quitRoute(s, r, w);
    if (path == "/api/discover") {
        if (r.method != "GET")
            return plainError(w, 405, "Nicht erlaubt");
        return unitSearchRoute(s, r, w, routeCtx);
    }
    plainError(w, 404, "404 page not found");
}

void guard(session& s, const httpRequest& r, httpResponse& w, const Context& requestCtx) {
    // Set before the first check, so that refusals carry these headers too.
    setSecurityHeaders(w);

    auto target = parseTarget(r.target);
    if (!target)
        return plainError(w, 400, "400 Bad Request");

    // The host the request names: the absolute target's, else the one Host header.
    std::string_view host;
    bool hostKnown = true;
    if (target->host) {
        host = *target->host;
    } else if (headerCount(r.headers, "Host") == 1) {
        host = r.header("Host");
    } else {
        hostKnown = false;
    }
    // A foreign web page whose host name resolves to this machine still sends its own name and is
    // refused here.
    if (!hostKnown || host != s.host)
        return plainError(w, 403, "Ungültige lokale Adresse");

    const std::string ownOrigin = "http://" + s.host;
    const std::string_view origin = r.header("Origin");
    // An empty origin passes at this point; a POST under /api/ without one is refused further
    // down.
    if (!origin.empty() && origin != ownOrigin)
        return plainError(w, 403, "Fremde Herkunft");

    const std::string& path = target->path;
    if (path.starts_with("/api/")) {
        // The page sends a value derived from the token, never the token itself.
        std::string expected = "Bearer ";
        std::string derived = bearerFor(s.token.view());
        expected.append(derived);
        wipe(derived);
        // The comparison's duration must not tell how much of a guessed value was right.
        const bool tokenOk = constantTimeEqual(r.header("Authorization"), expected);
        wipe(expected);
        if (!tokenOk) {
            return plainError(w, 401, "Lokale Sitzung fehlt. Bitte den Assistenten neu öffnen.");
        }
        if (r.method == "POST" && origin != ownOrigin) {
            return plainError(w, 403, "Lokale Herkunft fehlt");
        }
        // Reached only after all checks, so refused requests don't count as use.
        s.touch();
        // The page has arrived: the file that led the browser here is no longer needed.
        if (s.launch)
            s.launch->remove();
        const auto limit = path == "/api/connect" ? s.limits.connectRoute : s.limits.otherRoute;
        Context routeCtx = Context::withTimeout(requestCtx, limit);
        // Cancels the route's context on return. The registration below is declared later and so
        // goes first.
        CancelOnExit release(routeCtx);
        // The end of the assistant ends a running connect as well.
        DoneRegistration ending = s.ending.onDone([routeCtx] { routeCtx.cancel(); });
        return dispatch(s, r, w, path, routeCtx);
    }

    if (r.method != "GET" && r.method != "HEAD")
        return plainError(w, 405, "Nicht erlaubt");
    serveStatic(w, r, path, target->query, s.pageFiles);
}

}  // namespace

std::optional<requestTarget> parseTarget(std::string_view target) {
    requestTarget out;
    if (target == "*") {
        out.path.push_back('*');
        return out;
    }
    bool absolute = false;
    if (startsWithIgnoringCase(target, "http://") || startsWithIgnoringCase(target, "https://")) {
        absolute = true;
        target.remove_prefix(target.find("//") + 2);
        auto end = target.find_first_of("/?#");
        out.host = std::string(target.substr(0, end));
        target = end == std::string_view::npos ? std::string_view() : target.substr(end);
    }
    // The fragment goes first, so that a question mark inside it is not taken for the start of the
    // query.
    if (auto hash = target.find('#'); hash != std::string_view::npos) {
        target = target.substr(0, hash);
    }
    std::string_view rawPath = target;
    if (auto q = target.find('?'); q != std::string_view::npos) {
        rawPath = target.substr(0, q);
        out.query = std::string(target.substr(q + 1));
    }
    if (absolute && rawPath.empty())
        rawPath = "/";
    if (!rawPath.starts_with('/'))
        return std::nullopt;
    // Decoded only after the split: an encoded "%3F" stays part of the path and starts no query.
    auto decoded = percentDecode(rawPath);
    if (!decoded)
        return std::nullopt;
    out.path = std::move(*decoded);
    return out;
}

httpResponse handler(session& s, const httpRequest& r, const Context& requestCtx) {
    httpResponse w;
    guard(s, r, w, requestCtx);
    // HEAD: the same headers with the length the body would have had, and no body.
    if (r.method == "HEAD") {
        // A length that is already set is kept; otherwise it is taken from the body, which must
        // therefore be cleared afterwards.
        if (w.header("Content-Length").empty())
            w.set("Content-Length", std::to_string(w.body.size()));
        w.body.clear();
        w.headOnly = true;
    }
    return w;
}

}  // namespace qv
