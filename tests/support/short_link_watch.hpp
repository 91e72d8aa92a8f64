// The link watch with the shortened limits of the fault suites: a dead link fails a command
// within about four seconds (one second of quiet before a message that needs acknowledging,
// three for the acknowledgement).
#pragma once

#include <chrono>

#include "nas/tcp.hpp"

namespace qvtest {

inline qv::linkWatch shortLinkWatch() {
    using namespace std::chrono_literals;
    return qv::linkWatch{1s, 1s, 2, 3s, 1s};
}

}  // namespace qvtest
