// Something that can stop serving within a deadline: the HTTP server, as the end of the process
// sees it.
#pragma once

#include "core/context.hpp"

namespace qv {

class stoppable {
  public:
    virtual ~stoppable() = default;
    // Stops accepting, closes idle connections and lets running requests finish until the
    // deadline; returns when they have, or when the deadline has passed.
    virtual void shutdown(Clock::duration deadline) = 0;
};

}  // namespace qv
