// Finding the docker client on the NAS and checking processor and daemon.
#pragma once

#include <string>

#include "core/context.hpp"
#include "nas/remote.hpp"

namespace qv {

// Returns the absolute docker path on the NAS.
[[nodiscard]] Result<std::string> discover(const Context& ctx, remote& nas);

}  // namespace qv
