// Opening the user's default browser at the assistant's page.
#pragma once

#include <string>

#include "core/error.hpp"

namespace qv {

// Runs the system's URL opener (open on macOS, xdg-open elsewhere, found through PATH) with the
// URL as its only argument and waits for it. Its own output is discarded: the URL carries the
// session token.
[[nodiscard]] Status openBrowser(const std::string& url);

}  // namespace qv
