// The installation's deadline ending during each step of the run: the step either keeps its own
// message or passes the deadline on, as the one table says, at the very call site.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "images/run_deadline.hpp"
#include "install/install_lock.hpp"
#include "run_fixture.hpp"

namespace {

using qv::runStep;

// The run's deadline: long enough for the steps before the one that waits for it.
constexpr auto kRunDeadline = 400ms;

// The step's command runs until the run's deadline ends it, as a command on a slow NAS would.
qv::RunResult untilTheDeadline(const qv::Context& ctx, const std::string&) {
    ctx.wait();
    return {"", *ctx.err()};
}

// The step's command fails for a reason of its own, without a deadline anywhere.
const qv::RunResult kBroken{"", qv::Error("gestört")};

// Answers the command's first call as the healthy NAS does and every later one with answer
// (the folders are checked once in the survey and again right before the start).
FakeRemote::Answer fromTheSecondCall(qv::RunResult healthy, FakeRemote::Answer answer) {
    return [healthy, answer, calls = std::make_shared<int>(0)](const qv::Context& ctx,
                                                               const std::string& command) {
        return ++*calls == 1 ? healthy : answer(ctx, command);
    };
}

struct Row {
    const char* what;
    runStep step;
    std::string command;  // the step's command, which the deadline ends
    bool unfinished = false;
    bool secondCall = false;
};

struct Outcome {
    qv::Status underDeadline;
    qv::Status brokenStep;
    // Under the deadline: how often the lock was given back by a command that could still run.
    int liveReleases = 0;
};

// What the run ends with when the row's command runs into the deadline, and when it fails for
// another reason.
Outcome runRow(const Row& r) {
    const auto script = [&](FakeRemote& nas, FakeRemote::Answer answer) {
        if (r.unfinished)
            unfinishedNas(nas);
        else
            healthyNas(nas);
        if (r.secondCall)
            answer = fromTheSecondCall(ok("/volume1/Serien\n/volume1/Serien\n"), answer);
        nas.first(r.command, std::move(answer));
    };
    Outcome out;
    {
        FakeRemote nas;
        script(nas, untilTheDeadline);
        nas.first(qv::lockCli::release(qv::kInstallLockPath),
                  [&out](const qv::Context& ctx, const std::string&) {
                      out.liveReleases += ctx.err() ? 0 : 1;
                      return ok("");
                  });
        Reports reports;
        // The product's durations: no wait of the run's own ends before the deadline does.
        out.underDeadline =
            runBuild(nas, reports, choice(), {}, qv::Context::withTimeout({}, kRunDeadline));
    }
    {
        FakeRemote nas;
        script(nas, [](const qv::Context&, const std::string&) { return kBroken; });
        Reports reports;
        out.brokenStep = runBuild(nas, reports);
    }
    return out;
}

// The row's verdict holds: the time limit, or the very message the step gives for any other
// failure of its own.
void expectVerdict(runStep step, const qv::Status& underDeadline, const qv::Status& broken) {
    ASSERT_FALSE(underDeadline);
    if (qv::deadlineVerdict(step) == qv::atDeadline::timeLimit) {
        EXPECT_TRUE(underDeadline.error().is(qv::ErrorKind::DeadlineExpired))
            << failure(underDeadline);
        EXPECT_EQ(failure(underDeadline), qv::kTimeLimitMessage);
        return;
    }
    EXPECT_FALSE(underDeadline.error().is(qv::ErrorKind::DeadlineExpired));
    EXPECT_NE(failure(underDeadline), qv::kTimeLimitMessage);
    ASSERT_FALSE(broken);
    EXPECT_EQ(failure(underDeadline), failure(broken));
}

}  // namespace

TEST(RunDeadline, EachStepOfTheBuildPathAsTheTableSays) {
    const Row rows[] = {
        {"lock", runStep::installLock, qv::lockCli::take(qv::kInstallLockPath)},
        {"extraction", runStep::extraction,
         qv::fileCli::ownerOnly(qv::folderCli::makeRootOnlyFolders("/volume1/docker"))},
        {"on-NAS build", runStep::build, kDockerCli.build({"--progress"})},
        {"folder recheck", runStep::folderRecheck,
         qv::pathCli::readableFolderRealPaths("/volume1/Serien", "/volume1/Serien"), false, true},
        {"leftover container", runStep::leftoverRemoval,
         kDockerCli.removeContainer("quorvia-helper"), true},
        {"container start", runStep::containerStart, qv::commandArgs(kDockerCli.runArgv({"-d"}))},
        {"readiness wait", runStep::readinessWait, healthProbe()},
        {"helper's folder check", runStep::helperFolderCheck,
         kDockerCli.exec("quorvia-helper", {"node", "-e", std::string(qv::kFolderListScript)})},
        {"scan trigger", runStep::scanTrigger, "subtitles/scan"},
        {"completion mark", runStep::completionMark,
         qv::fileCli::remove(qv::unfinishedMarkPath(kRoot))},
    };
    // Each row waits for a deadline of its own; they wait side by side.
    std::vector<std::future<Outcome>> outcomes;
    for (const Row& r : rows)
        outcomes.push_back(std::async(std::launch::async, [&r] { return runRow(r); }));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].what);
        const Outcome o = outcomes[i].get();
        expectVerdict(rows[i].step, o.underDeadline, o.brokenStep);
        // A run that took the lock gives it back, its deadline ended or not.
        EXPECT_EQ(o.liveReleases, rows[i].step == runStep::installLock ? 0 : 1);
    }
}

TEST_F(PrebuiltRun, EachStepOfThePrebuiltPathAsTheTableSays) {
    struct PrebuiltRow {
        const char* what;
        runStep step;
        std::string command;  // empty: the deadline ends as the image's import is reported
        bool containerd = false;
    };
    const PrebuiltRow rows[] = {
        {"processor", runStep::imageChoice, "uname -m"},
        {"graphics device", runStep::renderProbe, std::string(qv::kRenderProbeCommand)},
        {"local image file", runStep::localImageRead, ""},
        {"image transfer", runStep::imageTransfer,
         qv::fileCli::writeOwnerOnly(kRoot + "/helper-image.tar.gz")},
        {"image import", runStep::imageImport,
         qv::imageFileCli::checkedImport(kDockerCli, kRoot + "/helper-image.tar.gz",
                                         bundle_->records.front().SHA256,
                                         kRoot + "/installation.log")},
        {"compose file", runStep::composeRewrite,
         qv::fileCli::replaceOwnerOnly(kRoot + "/docker-compose.yaml",
                                       kRoot + "/.docker-compose.yaml.new"),
         true},
    };
    const std::string importDetail =
        "Das fertige Helper-Image wird auf dein NAS übertragen und importiert. Ein Build und "
        "Paketdownloads auf dem NAS entfallen.";
    const auto run = [&](const PrebuiltRow& r, FakeRemote::Answer answer, qv::Context ctx) {
        containerdStore_ = r.containerd;
        loaded_ = false;
        FakeRemote nas;
        prebuiltNas(nas, false);
        if (!r.command.empty())
            nas.first(r.command, std::move(answer));
        Reports reports;
        // The local file is read right after this report: the run's end comes before it.
        const qv::ProgressFn update = [&](const qv::progress& p) {
            if (r.command.empty() && p.Detail == importDetail)
                ctx.wait();
            reports.fn()(p);
        };
        return qv::installUsingImage(ctx, connected(nas), plan(choice(), "ugreen", bundle_),
                                     payload(), update, {});
    };
    for (const PrebuiltRow& r : rows) {
        SCOPED_TRACE(r.what);
        const qv::Status underDeadline =
            run(r, untilTheDeadline, qv::Context::withTimeout({}, kRunDeadline));
        // Reading a local file has no failure of its own to compare with.
        const qv::Status broken =
            r.command.empty()
                ? qv::Status(qv::fail("—"))
                : run(r, [](const qv::Context&, const std::string&) { return kBroken; }, {});
        expectVerdict(r.step, underDeadline, broken);
    }
}
