// The JSON routes under /api/. Each is called by the handler after the guard has passed, with
// the route's deadline.
#pragma once

#include "core/context.hpp"
#include "http/message.hpp"
#include "session/app.hpp"

namespace qv {

void metaRoute(app& a, const httpRequest& r, httpResponse& w);
void statusRoute(app& a, const httpRequest& r, httpResponse& w);
// Proves to the page that it still talks to the assistant that opened it: answers the page's
// random nonce with its HMAC keyed with the session token, which only the page and this process
// know. The page asks before it sends the NAS password.
void challengeRoute(app& a, const httpRequest& r, httpResponse& w);
void connectRoute(app& a, const httpRequest& r, httpResponse& w, const Context& ctx);
void foldersRoute(app& a, const httpRequest& r, httpResponse& w, const Context& ctx);
void installRoute(app& a, const httpRequest& r, httpResponse& w);
void quitRoute(app& a, const httpRequest& r, httpResponse& w);
void discoverRoute(app& a, const httpRequest& r, httpResponse& w, const Context& ctx);

// Lower-case form used to sort folder names (letters of Latin, Greek and Cyrillic scripts).
std::string lowerForSort(std::string_view s);

}  // namespace qv
