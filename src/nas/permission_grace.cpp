// Grace loop around connect attempts.
#include "nas/permission_grace.hpp"

#include <cerrno>

namespace qv {

bool isLocalNetworkPermissionError(int errnum) {
    // The same four conditions on every platform; their numbers differ (65, 51, 13, 1 on macOS).
    return errnum == EHOSTUNREACH || errnum == ENETUNREACH || errnum == EACCES || errnum == EPERM;
}

Result<uniqueFd> connectWithPermissionGrace(const Context& ctx, const connectAttempt& attempt,
                                            Clock::duration window, Clock::duration interval) {
    Context limited = Context::withTimeout(ctx, window);
    CancelOnExit cancel(limited);
    for (;;) {
        Result<uniqueFd> r = attempt(limited);
        if (r)
            return r;
        if (!isLocalNetworkPermissionError(r.error().systemError()))
            return r;
        if (limited.waitFor(interval)) {
            if (auto e = ctx.err())
                return fail(*e);
            return r;
        }
    }
}

}  // namespace qv
