// The JSON routes under /api/. Each is called by the handler after the guard has passed, with
// the route's deadline.
#pragma once

#include "core/context.hpp"
#include "session/app.hpp"
#include "session/http_message.hpp"

namespace qv {

void metaRoute(app& a, const httpRequest& r, httpResponse& w);
void statusRoute(app& a, const httpRequest& r, httpResponse& w);
void connectRoute(app& a, const httpRequest& r, httpResponse& w, const Context& ctx);
void foldersRoute(app& a, const httpRequest& r, httpResponse& w, const Context& ctx);
void installRoute(app& a, const httpRequest& r, httpResponse& w);
void quitRoute(app& a, const httpRequest& r, httpResponse& w);
void discoverRoute(app& a, const httpRequest& r, httpResponse& w, const Context& ctx);

// Lower-case form used to sort folder names (letters of Latin, Greek and Cyrillic scripts).
std::string lowerForSort(std::string_view s);

}  // namespace qv
