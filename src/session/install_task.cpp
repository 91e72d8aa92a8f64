// Installation task: the run hangs off no request, so a closed tab cannot cut it short.
#include "session/install_task.hpp"

#include "install/clean_failure.hpp"

namespace qv {

void startInstallation(app& a, RemotePtr nas, installPlan plan) {
    a.tasks.spawn([&a, nas = std::move(nas), plan = std::move(plan)]() mutable {
        runInstallation(a, std::move(nas), std::move(plan));
    });
}

void runInstallation(app& a, RemotePtr nas, installPlan plan) {
    // It hangs off no request; only the end of the assistant cuts it short.
    Context ctx = Context::withTimeout(a.ending, a.limits.installation);
    CancelOnExit release(ctx);
    ProgressFn update = [&a](const progress& p) { a.update(p); };

    Status outcome = a.install(ctx, *nas, plan, embeddedHelperPayload(), update);
    (void)nas->Close();  // a failure while closing changes nothing for the user

    std::lock_guard lock(a.mu);
    if (!outcome) {
        progress failed;
        failed.Phase = kFailedPhase;
        failed.Detail = cleanFailure(outcome.error());
        failed.Failed = true;
        a.state = std::move(failed);
    }
    a.busy = false;
    a.nas = nullptr;
    a.lastUse = Clock::now();
}

}  // namespace qv
