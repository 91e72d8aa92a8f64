// Container start refusals told apart, and the second start without the CPU limit on kernels
// without CFS bandwidth control, against a scripted NAS.
#include <gtest/gtest.h>

#include "core/shell.hpp"
#include "install/start_failure.hpp"
#include "nas/file_cli.hpp"
#include "support/fake_remote.hpp"

namespace {

using qv::startRefusal;

// startContainer gets this folder and writes docker-compose.yaml and container-start.log directly
// below it, so the two write commands expected here are built from the same path.
const std::string kRoot = "/volume1/docker/quorvia-helper";
const std::string kCfsRefusal =
    "docker: Error response from daemon: NanoCPUs can not be set, as your kernel does not "
    "support CPU CFS scheduler or the cgroup is not mounted.\n";
const std::string kPortRefusal =
    "docker: Error response from daemon: driver failed programming external connectivity on "
    "endpoint quorvia-helper (3f2a): Bind for 0.0.0.0:9487 failed: port is already allocated.\n";
// Holds the word bind twice and still has to count as other: it speaks of a mount source, not of a
// port. The start tests also use it as the refusal whose words must reach the log.
const std::string kMountRefusal =
    "docker: Error response from daemon: invalid mount config for type \"bind\": bind source "
    "path does not exist: /volume1/Filme.\n";

// The CPU limit takes two elements, the flag and its value, so dropping it leaves 13 of the 15.
// Leaving the lone "2" behind would make docker run read it as the image name.
const std::vector<std::string> kArgs = {"/usr/bin/docker", "run",      "-d",        "--name",
                                        "quorvia-helper",  "--init",   "--cpus",    "2",
                                        "--memory",        "2g",       "--publish", "9487:9487",
                                        "--volume",        "/a:/b:ro", "sha256:ab"};
// The cpus line stands between two others, so the expected text shows that the line goes together
// with its line break and that the indentation around it stays.
const std::string kCompose =
    "services:\n  quorvia-helper:\n    init: true\n    cpus: \"2.0\"\n    mem_limit: 2g\n";

// Only the command's text; what is written travels as the call's input and is compared separately
// in StartRuns.
std::string logWrite() {
    return qv::fileCli::writeOwnerOnly(kRoot + "/container-start.log");
}
std::string composeWrite() {
    return qv::fileCli::writeOwnerOnly(kRoot + "/docker-compose.yaml");
}
// Spelled out instead of calling withoutCpuLimit on kArgs, so that the function is not measured
// against its own result.
std::string withoutCpus() {
    return qv::commandArgs({"/usr/bin/docker", "run", "-d", "--name", "quorvia-helper", "--init",
                            "--memory", "2g", "--publish", "9487:9487", "--volume", "/a:/b:ro",
                            "sha256:ab"});
}

}  // namespace

// The class decides what startContainer does next: cpuLimit leads to a second start, portTaken to
// a message without a log, other to a log of Docker's words.
TEST(StartFailure, DockerOutputIsClassified) {
    struct Case {
        const char* what;
        std::string output;
        startRefusal want;
    };
    // The near misses mark the limits of the port rule. "Already in use" alone is not enough,
    // since a name conflict says it too, and "bind for" counts only with "failed" on the same
    // line. Letter case must not matter for the CFS refusal, and empty output falls to other.
    const Case cases[] = {
        {"kernel without CFS", kCfsRefusal, startRefusal::cpuLimit},
        {"CFS refusal in other letter case", "ERROR: NANOCPUS CAN NOT BE SET",
         startRefusal::cpuLimit},
        {"port allocator", kPortRefusal, startRefusal::portTaken},
        {"proxy finds the address in use",
         "docker: Error response from daemon: failed to set up container networking: Error "
         "starting userland proxy: listen tcp4 0.0.0.0:9487: bind: address already in use.",
         startRefusal::portTaken},
        {"bind for an address that failed without the usual words",
         "Error response from daemon: Bind for [::]:9487 failed: no reason given",
         startRefusal::portTaken},
        {"proxy refused the bind",
         "Error starting userland proxy: listen tcp 0.0.0.0:9487: bind: permission denied",
         startRefusal::portTaken},
        {"bind mount source missing is no port", kMountRefusal, startRefusal::other},
        {"name conflict is no port",
         "docker: Error response from daemon: Conflict. The container name \"/quorvia-helper\" "
         "is already in use by container \"ab12\".",
         startRefusal::other},
        {"bind for and failed on different lines",
         "mount: bind for /volume1/Filme\nfailed to start", startRefusal::other},
        {"no output at all (connection gone)", "", startRefusal::other},
        {"out of memory", "OCI runtime create failed: cannot allocate memory", startRefusal::other},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(qv::classifyStartOutput(c.output), c.want);
    }
}

TEST(StartFailure, CpuLimitIsDroppedAndNothingElse) {
    EXPECT_EQ(qv::commandArgs(qv::withoutCpuLimit(kArgs)), withoutCpus());
    // Without the flag the list must come back equal, with the 2g of the memory limit untouched.
    const std::vector<std::string> none = {"docker", "run", "--memory", "2g", "image"};
    EXPECT_EQ(qv::withoutCpuLimit(none), none);
    EXPECT_EQ(qv::composeWithoutCpuLimit(kCompose),
              "services:\n  quorvia-helper:\n    init: true\n    mem_limit: 2g\n");
    EXPECT_EQ(qv::composeWithoutCpuLimit("a: 1\n"), "a: 1\n");
}

// Plays whole starts through startContainer and compares the message, the full list of commands
// and the texts handed over. A further start or a write too many therefore fails a case even when
// its message is right.
TEST(StartFailure, StartRuns) {
    struct Case {
        const char* what;
        std::vector<qv::RunResult> starts;  // answers to the docker run calls, in order
        bool composeWritten;                // the rewrite of the compose file succeeds
        std::string message;                // empty: started
        std::vector<std::string> commands;  // every command, in order
        std::string log;                    // what was handed to container-start.log
    };
    const std::string first = qv::commandArgs(kArgs);
    // With a CFS refusal the compose file is rewritten before the second start; if that write
    // fails, there is no second start and the log keeps the CFS refusal. If the second start is
    // refused for another reason, the log holds that refusal alone: run, compose, run without the
    // limit, log with kMountRefusal. A taken port writes no log in either start.
    const Case cases[] = {
        {"started at once", {ok("id\n")}, true, "", {first}, ""},
        {"no CFS: second start without the limit",
         {failed(kCfsRefusal, 125), ok("id\n")},
         true,
         "",
         {first, composeWrite(), withoutCpus()},
         ""},
        {"no CFS, then the port is taken",
         {failed(kCfsRefusal, 125), failed(kPortRefusal, 125)},
         true,
         qv::kStartPortMessage,
         {first, composeWrite(), withoutCpus()},
         ""},
        {"no CFS, then another refusal",
         {failed(kCfsRefusal, 125), failed(kMountRefusal, 125)},
         true,
         qv::kStartLogMessage,
         {first, composeWrite(), withoutCpus(), logWrite()},
         kMountRefusal},
        {"no CFS and the compose file cannot be rewritten",
         {failed(kCfsRefusal, 125)},
         false,
         qv::kStartLogMessage,
         {first, composeWrite(), logWrite()},
         kCfsRefusal},
        {"port taken", {failed(kPortRefusal, 125)}, true, qv::kStartPortMessage, {first}, ""},
        {"other refusal",
         {failed(kMountRefusal, 125)},
         true,
         qv::kStartLogMessage,
         {first, logWrite()},
         kMountRefusal},
        // Without a status of Docker's own there are no words of Docker's to keep, and the
        // message names no log.
        {"connection lost during the start", {lost()}, true, qv::kStartPortMessage, {first}, ""},
        {"time up during the start",
         {{"", qv::Error::deadlineExpired()}},
         true,
         qv::kStartPortMessage,
         {first},
         ""},
        {"start ended by a signal",
         {{"", qv::Error("Befehl abgebrochen.")}},
         true,
         qv::kStartPortMessage,
         {first},
         ""},
        {"no CFS, then the connection is lost",
         {failed(kCfsRefusal, 125), lost()},
         true,
         qv::kStartPortMessage,
         {first, composeWrite(), withoutCpus()},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeRemote nas;
        // Counts the starts of this case only; the answering function below holds it by reference,
        // so it must live as long as the fake is used.
        std::size_t next = 0;
        // One rule answers both starts, as their command lines are the same up to the CPU limit.
        nas.on(qv::commandArgs(fakeDocker().runArgv({"-d"})),
               [&](const qv::Context&, const std::string&) {
                   // A start beyond the listed answers gets a plain failure instead of reading
                   // past the end of the vector.
                   return next < c.starts.size() ? c.starts[next++] : failed("unexpected", 1);
               });
        nas.on(composeWrite(), c.composeWritten ? ok("") : failed("No space left on device", 1));
        // The log can be written in each of these cases; the test after this one covers the
        // failing write.
        nas.on(logWrite(), ok(""));
        const qv::Status st = qv::startContainer({}, nas, kArgs, kRoot, kCompose);
        EXPECT_EQ(st ? "" : st.error().message(), c.message);
        // Has to hold for the input checks below to mean anything: they look only at calls that
        // were made, and this line proves which ones were.
        EXPECT_EQ(nas.commands(), c.commands);
        for (const auto& call : nas.calls()) {
            if (call.command == logWrite()) {
                EXPECT_EQ(call.input, c.log);
            }
            if (call.command == composeWrite()) {
                // Holds for the failing rewrite as well, since the input is recorded with the call
                // whatever the answer is.
                EXPECT_EQ(call.input, qv::composeWithoutCpuLimit(kCompose));
            }
        }
    }
}

// The log message promises a file; when it cannot be written the fixed message stands.
TEST(StartFailure, UnwritableLogLeavesTheFixedMessage) {
    // A lost connection, a command that ends with status 1 and a deadline must all lead to the
    // same message. Each entry carries an error, which the trace line below reads without asking
    // first.
    const qv::RunResult writes[] = {
        lost(), failed("cat: No space left on device", 1), {"", qv::Error::deadlineExpired()}};
    for (const qv::RunResult& write : writes) {
        SCOPED_TRACE(write.error->message());
        FakeRemote nas;
        // The mount refusal is the kind that gives kStartLogMessage when the log can be written,
        // so the other message below comes from the failed write alone.
        nas.on(qv::commandArgs(fakeDocker().runArgv({"-d"})), failed(kMountRefusal, 125));
        nas.on(logWrite(), write);
        const qv::Status st = qv::startContainer({}, nas, kArgs, kRoot, kCompose);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(), qv::kStartPortMessage);
        // The failed log write is neither repeated nor followed by another start.
        EXPECT_EQ(nas.commands(), (std::vector<std::string>{qv::commandArgs(kArgs), logWrite()}));
    }
}
