// Docker discovery: the script text sent to the NAS and the rules applied to its answer; how
// every inspection reports a failed command.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "inspection/discover.hpp"
#include "inspection/install_location.hpp"
#include "inspection/media.hpp"
#include "install/clean_failure.hpp"
#include "support/fake_remote.hpp"

namespace {

// Holds discovery to fixed command texts and fixed user sentences, with a scripted remote in the
// NAS's place. A test queues answers, calls one inspection, then compares the returned path or
// error and the recorded commands. Discovery runs in two steps that depend on each other: the
// script's answer gives path and processor, and only a valid pair leads to the daemon question
// built from that path. The sentences below are written out in full, so a changed wording in the
// inspection code fails here. The table near the end goes through other inspections too and asks
// the same thing of them: a failed command must surface as that step's own sentence.
const std::string kNoDocker =
    "Die Container-App fehlt oder ist nicht verfügbar. Bitte Docker, Container Manager bzw. "
    "Container Station im NAS installieren und erneut prüfen.";
const std::string kBadPath = "Docker-Pfad konnte nicht sicher erkannt werden.";
const std::string kBadProcessor =
    "Dieser NAS-Prozessor wird noch nicht unterstützt. Benötigt wird x86-64 oder ARM64.";
const std::string kDaemonDown =
    "Docker ist vorhanden, aber nicht gestartet oder für diesen Benutzer nicht zugänglich. Bitte "
    "die Container-App öffnen.";

// The shell's own lookup first, then the fixed candidates in their order (Container Station's
// recorded folder right before the shares), status 21 without a client, and the two lines of the
// answer. Which candidates count is shown on the simulated NAS under every shell.
TEST(DiscoveryScript, KeepsTheLookupOrderAndTheAnswerLines) {
    const std::string_view script = qv::kDiscoveryScript;
    // The trailing "|| true" keeps the assignment successful when the lookup finds nothing, so the
    // script goes on to the fixed candidates.
    EXPECT_TRUE(script.starts_with("d=$(command -v docker 2>/dev/null || true)\n"));
    // Status 21 has to come before the first printed line, so a missing client gives no half
    // answer. With uname last, a normal run prints the path first and the processor second.
    EXPECT_TRUE(script.ends_with("[ -n \"$d\" ] || exit 21\nprintf '%s\\n' \"$d\"\nuname -m"));
    // Each search starts where the previous hit ended, so a candidate that is present but in the
    // wrong place fails as well.
    std::size_t at = 0;
    // The form ${s:+"$s"} expands to no word at all while s is empty, so the loop never tries an
    // empty path. The last candidate carries "; do", which pins it as the end of the loop's list.
    for (std::string_view candidate : {"/usr/local/bin/docker", "/usr/bin/docker",
                                       "/var/packages/ContainerManager/target/usr/bin/docker",
                                       "/var/packages/Docker/target/usr/bin/docker", "${s:+\"$s\"}",
                                       "/share/*/.qpkg/container-station/bin/docker; do"}) {
        const std::size_t found = script.find(candidate, at);
        // This must stop the test: adding a length to npos would wrap around to a small position
        // and make the later searches meaningless.
        ASSERT_NE(found, std::string_view::npos) << candidate;
        at = found + candidate.size();
    }
    // A candidate has to be executable and pass the trust check, and the break makes the first
    // such one win over those after it.
    EXPECT_NE(script.find("if [ -x \"$p\" ] && trusted \"$p\"; then d=$p; break; fi"),
              std::string_view::npos);
    // No blank or tab at a line's end, no CR: the text reaches every shell as written.
    EXPECT_EQ(script.find(" \n"), std::string_view::npos);
    EXPECT_EQ(script.find('\r'), std::string_view::npos);
}

struct OutputCase {
    const char* name;
    // A std::string and not a C string, because one case carries a NUL byte in the middle.
    std::string output;
    std::string message;  // empty: accepted
};

class DiscoverOutput : public testing::TestWithParam<OutputCase> {};

TEST_P(DiscoverOutput, FollowsTheTwoLineAndProcessorRules) {
    const OutputCase& c = GetParam();
    FakeRemote nas;
    // The daemon's answer is queued for rejected cases too. A discover that asked too early would
    // then get a normal reply and be caught by the command count below.
    nas.ok(c.output).ok("27.1.1\n");
    auto got = qv::discover(qv::Context(), nas);
    ASSERT_GE(nas.commands().size(), 1u);
    EXPECT_EQ(nas.commands()[0], qv::kDiscoveryScript);
    if (c.message.empty()) {
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, "/usr/bin/docker");
        ASSERT_EQ(nas.commands().size(), 2u);
        EXPECT_EQ(nas.commands()[1], "'/usr/bin/docker' info --format '{{.ServerVersion}}'");
    } else {
        // The value is streamed only when the assertion fails, which is exactly when got holds a
        // path.
        ASSERT_FALSE(got) << *got;
        EXPECT_EQ(got.error().message(), c.message);
        // The daemon is asked only after path and processor passed.
        EXPECT_EQ(nas.commands().size(), 1u);
    }
}

// Blanks around the whole answer are dropped before it is split, so "surrounding_blanks" passes,
// while "empty_processor" shrinks to one line and counts as a bad path, not a bad processor. A CR
// inside the answer is not dropped. The processor sentence needs two well-formed lines first, and
// the names are matched by case. The NUL case gives its length, 24, since a plain literal would
// end at the NUL. The case names become test names, so they must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, DiscoverOutput,
    testing::Values(OutputCase{"plain", "/usr/bin/docker\nx86_64\n", ""},
                    OutputCase{"surrounding_blanks", "\n  /usr/bin/docker\naarch64 \n\n", ""},
                    OutputCase{"arm64", "/usr/bin/docker\narm64", ""},
                    OutputCase{"relative_path", "docker\nx86_64\n", kBadPath},
                    OutputCase{"alias_text", "alias docker='podman'\nx86_64\n", kBadPath},
                    OutputCase{"function_text", "docker is a function\nx86_64\n", kBadPath},
                    OutputCase{"stderr_noise", "sh: warning\n/usr/bin/docker\nx86_64\n", kBadPath},
                    OutputCase{"noise_after", "/usr/bin/docker\nx86_64\nmotd\n", kBadPath},
                    OutputCase{"one_line", "/usr/bin/docker\n", kBadPath},
                    OutputCase{"empty", "", kBadPath},
                    OutputCase{"carriage_return", "/usr/bin/docker\r\nx86_64\n", kBadPath},
                    OutputCase{"nul_byte", std::string("/usr/bin/do\0cker\nx86_64\n", 24),
                               kBadPath},
                    OutputCase{"i686", "/usr/bin/docker\ni686\n", kBadProcessor},
                    OutputCase{"ppc64le", "/usr/bin/docker\nppc64le\n", kBadProcessor},
                    OutputCase{"armv7l", "/usr/bin/docker\narmv7l\n", kBadProcessor},
                    OutputCase{"upper_case", "/usr/bin/docker\nX86_64\n", kBadProcessor},
                    OutputCase{"processor_with_cr", "/usr/bin/docker\nx86_64\r\r\nmore", kBadPath},
                    OutputCase{"empty_processor", "/usr/bin/docker\n \n", kBadPath}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Discover, ScriptFailureMeansNoContainerApp) {
    FakeRemote nas;
    // 21 is the status the script itself exits with when no client was found.
    nas.fails(21);
    auto got = qv::discover(qv::Context(), nas);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), kNoDocker);
}

// A failed inspection command is replaced by the inspection's own sentence, so an ended deadline
// or a cancel leaves nothing behind that the failure text would turn into the installation's
// time limit (the connect page runs no installation).
TEST(Inspection, FailedCommandsGiveTheInspectionsOwnSentence) {
    using check = std::function<std::optional<qv::Error>(FakeRemote&)>;
    // The inspections return different value types; this generic lambda reduces them to an
    // optional error, so one table can hold them all. A success becomes nullopt and fails the
    // check in the loop.
    auto error = [](const auto& r) -> std::optional<qv::Error> {
        if (r)
            return std::nullopt;
        return r.error();
    };
    qv::selection qnapSel;
    qnapSel.Movies = "/share/Filme";
    struct Case {
        const char* what;
        std::vector<std::string> before;  // outputs of the commands that succeed first
        check run;
        std::string message;
    };
    // An empty list makes the first command fail. The list {""} is something else: one command
    // succeeds with no output and the second one fails, which is how the data volume step is
    // reached.
    const Case cases[] = {
        {"discover: discovery script",
         {},
         [&](FakeRemote& nas) { return error(qv::discover(qv::Context(), nas)); },
         kNoDocker},
        {"discover: daemon",
         {"/usr/bin/docker\nx86_64\n"},
         [&](FakeRemote& nas) { return error(qv::discover(qv::Context(), nas)); },
         kDaemonDown},
        {"listFolders: shares",
         {},
         [&](FakeRemote& nas) {
             return error(qv::listFolders(qv::Context(), nas, qv::nasPlatform::synology, ""));
         },
         "Medienordner konnten nicht gelesen werden."},
        {"listFolders: folder check",
         {},
         [&](FakeRemote& nas) {
             return error(
                 qv::listFolders(qv::Context(), nas, qv::nasPlatform::synology, "/volume1/Filme"));
         },
         "Der gewählte Medienordner ist nicht lesbar."},
        {"checkMedia",
         {},
         [&](FakeRemote& nas) {
             return error(
                 qv::checkMedia(qv::Context(), nas, qv::nasPlatform::ugreen, "/volume1/Filme"));
         },
         "Der gewählte Medienordner ist nicht lesbar."},
        {"resolveInstallRoot: Container share",
         {},
         [&](FakeRemote& nas) {
             return error(
                 qv::resolveInstallRoot(qv::Context(), nas, qv::nasPlatform::qnap, qnapSel));
         },
         "Der Container-Speicherort konnte nicht geprüft werden."},
        {"resolveInstallRoot: data volume",
         {""},
         [&](FakeRemote& nas) {
             return error(
                 qv::resolveInstallRoot(qv::Context(), nas, qv::nasPlatform::qnap, qnapSel));
         },
         "Das Datenvolume konnte nicht geprüft werden."},
        {"checkInstallRoot",
         {},
         [&](FakeRemote& nas) {
             return error(qv::checkInstallRoot(qv::Context(), nas, qv::nasPlatform::synology,
                                               "/volume1/docker/quorvia-helper"));
         },
         "Der Installationsordner kann nicht sicher angelegt werden."},
        {"surveyExisting",
         {},
         [&](FakeRemote& nas) {
             return error(qv::surveyExisting(qv::Context(), connectedTo(nas),
                                             "/volume1/docker/quorvia-helper", 9487));
         },
         "Vorhandene Installationen konnten nicht geprüft werden."},
    };
    // The exit status is 21 on purpose: it means "no client" only for the discovery script, so the
    // daemon case must still give the daemon's sentence.
    const qv::Error failures[] = {qv::Error::deadlineExpired(), qv::Error::cancelled(),
                                  qv::Error::exitStatus(21, "exit 21")};
    for (const Case& c : cases) {
        for (const qv::Error& failure : failures) {
            SCOPED_TRACE(std::string(c.what) + " / " + failure.message());
            FakeRemote nas;
            for (const auto& out : c.before)
                nas.ok(out);
            // Queued after the successful outputs, so the failure meets the step named in the
            // case.
            nas.failsWith(failure);
            auto got = c.run(nas);
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(got->message(), c.message);
            // The sentence has to pass through cleanFailure unchanged, whatever the failure
            // underneath was.
            EXPECT_EQ(qv::cleanFailure(*got), c.message);
            EXPECT_FALSE(got->is(qv::ErrorKind::DeadlineExpired));
            EXPECT_FALSE(got->is(qv::ErrorKind::Cancelled));
            // No status and no cause may survive, otherwise later code could still tell which
            // failure lay beneath the sentence.
            EXPECT_EQ(got->exitStatus(), -1);
            EXPECT_EQ(got->cause(), nullptr);
            // An answer left over would mean the inspection gave up before the step this case is
            // about.
            EXPECT_EQ(nas.unanswered(), 0u);
        }
    }
}

TEST(Discover, StoppedDaemonAfterAValidPath) {
    FakeRemote nas;
    nas.ok("/usr/local/bin/docker\nx86_64\n").fails(1, "Cannot connect to the Docker daemon");
    auto got = qv::discover(qv::Context(), nas);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), kDaemonDown);
    // Two commands and no more: a refused daemon question is not repeated.
    EXPECT_EQ(nas.commands().size(), 2u);
}

TEST(Discover, QuotesADockerPathWithBlanksAndQuotes) {
    FakeRemote nas;
    nas.ok("/share/Web Apps/it's/docker\narm64\n").ok("27.0\n");
    auto got = qv::discover(qv::Context(), nas);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, "/share/Web Apps/it's/docker");
    // A single quote cannot stand inside single quotes, so it's becomes 'it'"'"'s': close, a quote
    // in double quotes, open again. The returned path above stays unquoted; quoting belongs to the
    // command alone.
    EXPECT_EQ(nas.commands().at(1),
              "'/share/Web Apps/it'\"'\"'s/docker' info --format '{{.ServerVersion}}'");
}

}  // namespace
