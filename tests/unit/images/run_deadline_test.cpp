// The table of which step keeps its own message when the installation's deadline ends: each
// step's row, and what a step's failure becomes under a run that ended or still runs.
#include <gtest/gtest.h>

#include <chrono>

#include "images/run_deadline.hpp"

namespace {

using qv::atDeadline;
using qv::runStep;

// The verdicts are written out here a second time and not derived from the table, so a row changed
// there fails until its case is changed too.
TEST(RunDeadline, EveryStepHasItsRow) {
    struct Case {
        const char* what;
        runStep step;
        atDeadline verdict;
    };
    const Case cases[] = {
        {"the processor query says the processor could not be checked", runStep::imageChoice,
         atDeadline::ownMessage},
        {"a local read stops with the run's own error", runStep::localImageRead,
         atDeadline::timeLimit},
        {"the graphics probe asks to check the SSH link", runStep::renderProbe,
         atDeadline::ownMessage},
        {"the lock says it could not be taken", runStep::installLock, atDeadline::ownMessage},
        {"the extraction says the folder stays", runStep::extraction, atDeadline::ownMessage},
        {"the transfer says the files stay", runStep::imageTransfer, atDeadline::ownMessage},
        {"the import names its log", runStep::imageImport, atDeadline::ownMessage},
        {"the compose file says the folder stays", runStep::composeRewrite, atDeadline::ownMessage},
        {"the build's log cannot tell why the run ended", runStep::build, atDeadline::timeLimit},
        {"the folder recheck says what stays", runStep::folderRecheck, atDeadline::ownMessage},
        {"the leftover container says the files stay", runStep::leftoverRemoval,
         atDeadline::ownMessage},
        {"the start says containers and files stay", runStep::containerStart,
         atDeadline::ownMessage},
        {"the wait ends with the deadline's own error", runStep::readinessWait,
         atDeadline::timeLimit},
        {"the helper's folder check says what to check", runStep::helperFolderCheck,
         atDeadline::ownMessage},
        {"the scan says the helper is installed", runStep::scanTrigger, atDeadline::ownMessage},
        {"the mark says a new attempt continues", runStep::completionMark, atDeadline::ownMessage},
    };
    // A row added to the table without a case here stops the test. Only the counts are compared,
    // so each step must be listed once: a step named twice could hide one left out.
    ASSERT_EQ(std::size(cases), qv::kDeadlineTable.size());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(qv::deadlineVerdict(c.step), c.verdict);
    }
}

// The same failure goes through each row under three runs. A step with the time limit verdict,
// such as the build, yields DeadlineExpired, then Cancelled, then its own message; the lock yields
// its own message all three times.
TEST(RunDeadline, StepFailureUnderARunThatEndedOrRuns) {
    // A deadline one second in the past has ended before the first step is asked, so the test
    // needs no waiting.
    const qv::Context expired =
        qv::Context::withDeadline({}, qv::Clock::now() - std::chrono::seconds(1));
    const qv::Context cancelled = qv::Context::withCancel({});
    cancelled.cancel();
    // Can be cancelled but never is, and has no deadline of its own: the run that still goes on.
    const qv::Context running = qv::Context::withCancel({});
    const qv::Error own("Eigene Meldung.");
    for (const qv::deadlineRow& row : qv::kDeadlineTable) {
        // The step is traced as its number in the enumeration, since it carries no text here.
        SCOPED_TRACE(static_cast<int>(row.step));
        const bool passesOn = row.verdict == atDeadline::timeLimit;
        const qv::Error afterDeadline = qv::stepFailure(row.step, expired, own);
        // Compared with the verdict and not just expected true, so a step that keeps its message
        // must also not take on the deadline's kind.
        EXPECT_EQ(afterDeadline.is(qv::ErrorKind::DeadlineExpired), passesOn);
        const qv::Error afterCancel = qv::stepFailure(row.step, cancelled, own);
        // The verdict governs cancellation as well: a row that gives way to the deadline gives way
        // to a cancel in the same manner.
        EXPECT_EQ(afterCancel.is(qv::ErrorKind::Cancelled), passesOn);
        // While the run goes on, every step says what it says, whatever its row.
        const qv::Error meanwhile = qv::stepFailure(row.step, running, own);
        EXPECT_EQ(meanwhile.message(), own.message());
        EXPECT_EQ(meanwhile.kind(), qv::ErrorKind::Failure);
        // The text is compared only for steps that keep their message; for the others the kind
        // alone is checked above.
        if (!passesOn) {
            EXPECT_EQ(afterDeadline.message(), own.message());
            EXPECT_EQ(afterCancel.message(), own.message());
        }
    }
}

}  // namespace
