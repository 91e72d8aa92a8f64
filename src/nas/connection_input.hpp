// The sign-in request of the page (the body of /api/connect).
#pragma once

#include <string>

#include "core/secret.hpp"

namespace qv {

struct connectionInput {
    std::string Mode;         // "" or "update"
    int HelperPort = 0;       // update mode only
    std::string HelperToken;  // update mode only
    std::string Platform;     // "ugreen", "synology" or "qnap"
    std::string Host;         // trimmed by the connect route
    int Port = 0;             // 0 means 22 (the route replaces it)
    std::string User;         // trimmed by the connect route
    Secret Password;          // used exactly as sent; never kept in the session record
    std::string Fingerprint;  // the host-key fingerprint the user confirmed, or empty
};

}  // namespace qv
