// Installation task: the run hangs off no request, so a closed tab cannot cut it short.
#include "session/install_task.hpp"

namespace qv {

void startInstallation(session& s, installJob job) {
    s.tasks.spawn([&s, job = std::move(job)]() mutable { runInstallation(s, std::move(job)); });
}

void runInstallation(session& s, installJob job) {
    // It hangs off no request; only the end of the assistant cuts it short.
    Context ctx = Context::withTimeout(s.ending, s.limits.installation);
    CancelOnExit release(ctx);
    ProgressFn update = [&s](const progress& p) { s.update(p); };

    Status outcome = s.work().install(ctx, *job.nas, job.plan, embeddedHelperPayload(), update);
    (void)job.nas->Close();  // a failure while closing changes nothing for the user

    s.finishInstall(outcome);
}

}  // namespace qv
