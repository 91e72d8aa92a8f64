// The grace period for the computer's local-network permission: while the system's prompt is
// pending, connects fail with a few well-known errors and are simply tried again.
#pragma once

#include <functional>

#include "core/context.hpp"
#include "core/error.hpp"
#include "nas/tcp.hpp"

namespace qv {

// The errors a connect reports while the local-network permission is pending or refused.
bool isLocalNetworkPermissionError(int errnum);

using connectAttempt = std::function<Result<uniqueFd>(const Context&)>;

// Retries the attempt every interval while it fails with a permission error, for at most the
// window (and never beyond the caller's context); any other failure is returned at once.
[[nodiscard]] Result<uniqueFd> connectWithPermissionGrace(const Context& ctx,
                                                          const connectAttempt& attempt,
                                                          Clock::duration window,
                                                          Clock::duration interval);

}  // namespace qv
