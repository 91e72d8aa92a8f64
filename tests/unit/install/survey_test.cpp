// The survey before an installation writes anything: what it finds, what it refuses, and the
// folder check right before the container start.
#include <gtest/gtest.h>

#include "inspection/folder_access.hpp"
#include "inspection/free_space.hpp"
#include "inspection/install_location.hpp"
#include "inspection/media.hpp"
#include "inspection/port_check.hpp"
#include "install/install_lock.hpp"
#include "install/survey.hpp"
#include "run_fixture.hpp"

namespace {

// Nothing the survey sends writes on the NAS.
void expectNothingWritten(const FakeRemote& nas) {
    // Judges by the text of the commands sent, not by their answers, so a write that the fake
    // would have refused counts too.
    for (const auto& c : nas.commands()) {
        EXPECT_EQ(c.find("umask 077"), std::string::npos) << c;
        EXPECT_EQ(c.find("mkdir"), std::string::npos) << c;
        EXPECT_EQ(c.find("cat > "), std::string::npos) << c;
    }
}

// The image decides the path: null surveys for a build on the NAS, a record for the prebuilt
// image. The platform goes only to the connected NAS; a test for another make must put the same
// one into the plan.
qv::Result<qv::surveyFindings> survey(FakeRemote& nas, const qv::installPlan& p,
                                      const qv::imageRecord* image = nullptr,
                                      const std::string& platform = "ugreen") {
    return qv::surveyInstallation({}, connected(nas, platform), p, payload(), image);
}

// Empty for a survey that went through, so a comparison with an expected message also fails when
// the survey refuses nothing.
std::string refusal(const qv::Result<qv::surveyFindings>& found) {
    return found ? "" : qv::cleanFailure(found.error());
}

}  // namespace

// The build path on the healthy NAS: it finds the root below /volume1/docker and asks for the free
// space, but sends no question about the graphics device, although the fake could answer it.
TEST(Survey, FindsTheInstallRootWithoutWriting) {
    FakeRemote nas;
    healthyNas(nas);
    const auto found = survey(nas, plan());
    ASSERT_TRUE(found) << refusal(found);
    EXPECT_EQ(found->installRoot, kRoot);
    EXPECT_EQ(found->renderDevice, "");  // the build path offers no device
    EXPECT_FALSE(ran(nas, "/dev/dri/renderD128"));
    EXPECT_TRUE(ran(nas, "df -Pk"));
    expectNothingWritten(nas);
}

TEST(Survey, RefusalsWriteNothing) {
    struct Case {
        const char* what;
        // Often just a fragment of the command, enough for the fake to recognise it.
        std::string command;  // the rule put in front of the healthy answers
        qv::RunResult answer;
        std::string message;
    };
    // Each answer spoils one finding. In the port case 250F is hexadecimal for 9487 and 0A is the
    // listening state. In the folder case the mode drwxrwx--- gives others nothing, and the folder
    // belongs to 1026 and group 100. In the space case 2048 blocks of 1024 bytes are the 2 MB free
    // that the message names beside the 16 MB needed.
    const Case cases[] = {
        {"folder unreadable", "[ -d '/volume1/Serien' ]", failed("", 1),
         "Der gewählte Medienordner ist nicht lesbar."},
        {"install root exists", "ps -a --format", ok("exists"), qv::kAlreadyInstalledMessage},
        {"folder locked for the helper by owner and mode", "ls -ldn '/volume1/Serien/.'",
         ok("drwxrwx--- 2 1026 100 4096 Jan  3 10:00 /volume1/Serien/.\n"),
         qv::folderAccessMessage("/volume1/Serien").text()},
        {"a program listens on the helper port", "/proc/net/tcp",
         ok("   0: 00000000000000000000000000000000:250F 00000000000000000000000000000000:0000 0A "
            "00000000:00000000 00:00000000 00000000     0        0 9 1 0 100 0 0 10 0\n"),
         qv::portTakenMessage(9487).text()},
        {"share that accounts without admin rights may change", "printf root-only", ok("shared"),
         "Den Ordner für den Helper können auf diesem NAS auch Konten ohne Administratorrechte "
         "verändern; bitte die Schreibrechte der Freigabe auf Administratoren beschränken und die "
         "Installation danach erneut starten."},
        {"folders on the install root's way not to be checked", "printf root-only", failed("", 1),
         "Der Installationsordner kann nicht sicher angelegt werden."},
        {"another installation runs on the NAS", qv::lockCli::check(qv::kInstallLockPath),
         ok("busy"),
         "Auf diesem NAS läuft bereits eine Installation; bitte warten, bis sie beendet ist, und "
         "die Einrichtung danach erneut starten."},
        {"short of space", "df -Pk",
         ok("Filesystem 1024-blocks Used Available Capacity Mounted on\n"
            "/dev/md2 102400 100352 2048 98% /volume1\n"),
         qv::spaceMessage(16 * 1048576, 2 * 1048576).text()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeRemote nas;
        healthyNas(nas);
        // The other commands keep their healthy answers, so the refusal can come only from this
        // one.
        nas.first(c.command, c.answer);
        EXPECT_EQ(refusal(survey(nas, plan())), c.message);
        expectNothingWritten(nas);
    }
}

// Only a known shortage stops the survey. A df that fails or says nothing leaves the space
// unknown, and that must not keep anyone from installing.
TEST(Survey, RoomyOrUnknownSpaceGoesOn) {
    for (const qv::RunResult& df : {ok("Filesystem 1024-blocks Used Available Capacity Mounted on\n"
                                       "/dev/md2 102400000 1 102399999 1% /volume1\n"),
                                    failed("df: invalid option -- 'P'", 1), ok("")}) {
        SCOPED_TRACE(df.output);
        FakeRemote nas;
        healthyNas(nas);
        nas.first("df -Pk", df);
        EXPECT_TRUE(survey(nas, plan()));
        // Shows that the survey passed with the question asked, not because it was left out.
        EXPECT_TRUE(ran(nas, "df -Pk"));
    }
}

// The re-check right before the container start says, by what the NAS found, which of the
// installation's parts stay there.
TEST(Survey, FolderRecheckSaysWhatStays) {
    struct Case {
        const char* what;
        qv::RunResult answer;
        // The check's own finding, the same on both paths; only the sentence about what stays
        // differs between the two messages below.
        qv::mediaFault fault;
        std::string prebuilt;
        std::string build;
    };
    // The healthy answer is the folder's real path on two lines. A failed command means
    // unreadable, a single line means ambiguous, and two equal lines that lead to /etc mean
    // outside.
    const Case cases[] = {
        {"unreadable", failed("", 1), qv::mediaFault::unreadable,
         "Der gewählte Medienordner ist nicht lesbar. Der Installationsordner, helper-image.tar.gz "
         "und das importierte Image bleiben auf dem NAS erhalten.",
         "Der gewählte Medienordner ist nicht lesbar. Der Installationsordner mit installation.log "
         "und das gebaute Image bleiben auf dem NAS erhalten."},
        {"ambiguous", ok("/volume1/Serien\n"), qv::mediaFault::ambiguous,
         "Medienordner konnte nicht eindeutig geprüft werden. Der Installationsordner, "
         "helper-image.tar.gz und das importierte Image bleiben auf dem NAS erhalten.",
         "Medienordner konnte nicht eindeutig geprüft werden. Der Installationsordner mit "
         "installation.log und das gebaute Image bleiben auf dem NAS erhalten."},
        {"outside", ok("/etc\n/etc\n"), qv::mediaFault::outside,
         "Dieser Ordner verweist außerhalb einer NAS-Medienfreigabe. Der Installationsordner, "
         "helper-image.tar.gz und das importierte Image bleiben auf dem NAS erhalten.",
         "Dieser Ordner verweist außerhalb einer NAS-Medienfreigabe. Der Installationsordner mit "
         "installation.log und das gebaute Image bleiben auf dem NAS erhalten."},
    };
    for (const Case& c : cases) {
        // By this point the prebuilt path has left helper-image.tar.gz and an imported image, the
        // build path installation.log and a built image, so each fault needs both wordings.
        for (const bool prebuilt : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (prebuilt ? " prebuilt" : " build"));
            FakeRemote nas;
            healthyNas(nas);
            // Only the series folder is spoiled; the film folder stays healthy, so one bad folder
            // among several is enough to refuse.
            nas.first(qv::pathCli::readableFolderRealPaths("/volume1/Serien", "/volume1/Serien"),
                      c.answer);
            const qv::Status st = qv::recheckMediaFolders({}, connected(nas), plan(), prebuilt);
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().message(), prebuilt ? c.prebuilt : c.build);
            // The check's own sentence stays the cause.
            ASSERT_NE(st.error().cause(), nullptr);
            EXPECT_EQ(st.error().cause()->message(), qv::mediaFaultText(c.fault));
        }
    }
    // The counterpart: with both folders healthy the check lets the start go on.
    FakeRemote healthy;
    healthyNas(healthy);
    EXPECT_TRUE(qv::recheckMediaFolders({}, connected(healthy), plan(), true));
}

// 16484 blocks of 1024 bytes are 100 KB more than 16 MB. That holds the package and the image
// file, but the import's share lifts the need above it, and the message names 17 MB needed and 16
// MB free.
TEST_F(PrebuiltRun, SurveySpaceNeedsCountTheImage) {
    // Room for the package and the image file (16 MB at least), but not for Docker's import of
    // the image as well on the same volume.
    const std::string df =
        "Filesystem 1024-blocks Used Available Capacity Mounted on\n"
        "/dev/md2 102400 85916 16484 84% /volume1\n";
    FakeRemote nas;
    // Docker's own folder lies on /volume1 like the install root, and the one df answer names that
    // volume for both, so their needs have to be added up.
    nas.on(kDockerCli.rootDir(), ok("/volume1/@docker\n"));
    nas.on("df -Pk", ok(df));
    prebuiltNas(nas, false);
    EXPECT_EQ(refusal(survey(nas, plan(choice(), "ugreen", bundle_), &bundle_->records[0])),
              qv::spaceMessage(17 * 1048576, 16 * 1048576).text());
    expectNothingWritten(nas);
}

// Two things must agree: the device reported and whether the question was sent at all. The
// synology row has the device and still expects none, which tells a probe not sent from a probe
// that found nothing.
TEST_F(PrebuiltRun, SurveyProbesTheRenderDeviceOnlyOnUgreen) {
    struct Case {
        const char* platform;
        bool device;  // the NAS has the device
        std::string found;
    };
    const Case cases[] = {
        {"ugreen", false, ""},
        {"ugreen", true, "/dev/dri/renderD128"},
        {"synology", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.platform) + (c.device ? " with device" : ""));
        FakeRemote nas;
        prebuiltNas(nas, c.device);
        // The make goes in twice, into the plan and into the connected NAS.
        const auto found =
            survey(nas, plan(choice(), c.platform, bundle_), &bundle_->records[0], c.platform);
        ASSERT_TRUE(found) << refusal(found);
        EXPECT_EQ(found->renderDevice, c.found);
        // The make is turned into a std::string because comparing two char pointers would compare
        // addresses, not text.
        EXPECT_EQ(ran(nas, "if [ -c /dev/dri/renderD128 ]"), std::string(c.platform) == "ugreen");
        expectNothingWritten(nas);
    }
}

// An empty answer means that there is no device, and the survey goes on; a probe that gets no
// answer leaves this open and ends the survey, unlike an unknown free space.
TEST_F(PrebuiltRun, SurveyRenderProbeFailure) {
    FakeRemote nas;
    prebuiltNas(nas, false);
    // Must come after prebuiltNas, which puts its own answer to this command in front; the rule
    // put in front last is the one that answers.
    nas.first(std::string(qv::kRenderProbeCommand), lost());
    EXPECT_EQ(refusal(survey(nas, plan(choice(), "ugreen", bundle_), &bundle_->records[0])),
              "Der NAS-Grafikzugang konnte nicht geprüft werden. Bitte die SSH-Verbindung prüfen.");
    expectNothingWritten(nas);
}
