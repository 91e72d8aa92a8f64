// The JSON routes under /api/. Each is called by the handler after the guard has passed, with
// the route's deadline; each decodes the request, calls one operation of the session and writes
// its outcome as the answer.
#pragma once

#include "core/context.hpp"
#include "http/message.hpp"
#include "session/session.hpp"

namespace qv {

void metaRoute(session& s, const httpRequest& r, httpResponse& w);
void statusRoute(session& s, const httpRequest& r, httpResponse& w);
// Proves to the page that it still talks to the assistant that opened it: answers the page's
// random nonce with its HMAC keyed with the session token, which only the page and this process
// know. The page asks before it sends the NAS password.
void challengeRoute(session& s, const httpRequest& r, httpResponse& w);
void connectRoute(session& s, const httpRequest& r, httpResponse& w, const Context& ctx);
void foldersRoute(session& s, const httpRequest& r, httpResponse& w, const Context& ctx);
void installRoute(session& s, const httpRequest& r, httpResponse& w);
// Forgets the host keys on record for one NAS after the user has seen its key change and
// confirmed it: {"host", "port"} in, {"forgotten": names taken out} back.
void forgetHostRoute(session& s, const httpRequest& r, httpResponse& w, const Context& ctx);
void quitRoute(session& s, const httpRequest& r, httpResponse& w);
void unitSearchRoute(session& s, const httpRequest& r, httpResponse& w, const Context& ctx);

}  // namespace qv
