// What kind of failure the page is shown, beside the sentence: the page decides its way forward
// (which step, which help) by this word, never by the German text.
#pragma once

#include <string_view>

#include "core/error.hpp"

namespace qv {

// "trust", "port", "folder", "connection" (the NAS link went), "ssh-off" (the NAS refused the
// SSH connection), "time-limit", or "failure" for everything else.
std::string_view failureKind(const Error& failure);

// What cleanFailure makes of the failure, as its template and values where the failure's own
// message has values (the time-limit message, which replaces it, has none).
sentence failureWording(const Error& failure);

// Whether the failure lies in a choice of the folder step, so that the sign-in can stay.
bool choiceFailure(const Error& failure);

// The failed state's text for a run that lost its connection to the NAS.
inline constexpr const char* kLinkLostText =
    "Die Verbindung zum NAS ist abgebrochen. Bitte das Netzwerk prüfen und neu verbinden; was auf "
    "dem NAS schon angelegt ist, bleibt erhalten.";

}  // namespace qv
