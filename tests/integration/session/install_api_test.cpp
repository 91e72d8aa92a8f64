// Whole installations through the local API, as the page drives them: connect, install, poll
// the status to "Bereit", against the simulated NAS with the helper service running inside it.
// The image comes from the image folder, from a local HTTPS download server, or is built.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/shell.hpp"
#include "images/download.hpp"
#include "images/early_check.hpp"
#include "images/image_keeper.hpp"
#include "install/install_run.hpp"
#include "nas/docker/standin.hpp"
#include "nas/simnas.hpp"
#include "session/lifecycle.hpp"
#include "support/assistant_api.hpp"
#include "support/built_bundle.hpp"
#include "support/image_files.hpp"
#include "support/open_files.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

using testapi::Answer;

// Only the output comes back, not how the command ended, so a failed command shows up only as text
// that differs from what the caller expects.
std::string onNas(const std::string& command) {
    return simnas::exec(command).output;
}

class InstallApi : public testapi::AssistantApiTest {
  protected:
    // Helpers left over from an earlier test are stopped before the simulated NAS is reset, and
    // both happen before the base fixture does its own setup.
    void SetUp() override {
        simnas::stopHelpers();
        simnas::reset();
        AssistantApiTest::SetUp();
    }

    // Runs in the reverse order of SetUp: the base fixture is taken down first, and the helpers it
    // may still be talking to are stopped after it.
    void TearDown() override {
        AssistantApiTest::TearDown();
        simnas::stopHelpers();
    }

    Answer install(const json& selection) { return post("/api/install", selection); }

    // Needs a NAS that has just been reset. Tests add their knobs and device nodes after this
    // call, so that the layout and Docker are already in place.
    void prepare(const std::string& layout) {
        simnas::layout(layout);
        simnas::docker({"install"});
    }

    // The connection file on the NAS holds exactly the status record's pairing.
    void expectPairingOnNas(const json& status) {
        // An ASSERT in a helper function leaves only this function. The calling test goes on, so
        // later uses of status.at("connection") there throw if the pairing is missing.
        ASSERT_TRUE(status.contains("connection")) << status.dump();
        const json& pairing = status.at("connection");
        const std::string root = pairing.at("project");
        // With exceptions switched off, a missing or broken file parses to a discarded value,
        // which equals nothing. The comparison below then fails instead of the parser ending the
        // test.
        const json onDisk = json::parse(
            onNas("cat " + qv::shellQuote(root + "/Quorvia-Verbindung.json")), nullptr, false);
        // The whole objects are compared, so an extra, missing or changed key on either side
        // fails.
        EXPECT_EQ(onDisk, pairing);
        EXPECT_EQ(pairing.at("schema"), 1);
        EXPECT_EQ(pairing.at("token").get<std::string>().size(), 64u);
        // JSON keys are case-sensitive, so both spellings are ruled out. This matters most for the
        // test that has a render device: it may reach the container call but not the pairing.
        EXPECT_FALSE(pairing.contains("renderDevice"));
        EXPECT_FALSE(pairing.contains("RenderDevice"));
    }

    // The download host's folder dir_/files with the bundle's image under its download name, and
    // an empty dir_/tmp for the downloaded copy.
    std::filesystem::path downloadFiles(const qv::imageBundle& bundle) {
        // Only the first record's image is offered. An Architecture of "amd64" gives
        // files/linux-amd64.tar.gz, the name the slow download's URL also ends in. copy_file
        // throws if the target exists, so call this once per dir_.
        const std::filesystem::path files = dir_ + "/files";
        std::filesystem::create_directories(files);
        std::filesystem::create_directories(dir_ + "/tmp");
        std::filesystem::copy_file(
            std::filesystem::path(bundle.root) / bundle.records.front().File,
            files / ("linux-" + bundle.records.front().Architecture + ".tar.gz"));
        return files;
    }

    // The download from that server into temp.
    static qv::DownloadOptions downloadOptions(const qvtest::HttpsServer& https,
                                               const std::string& temp) {
        qv::DownloadOptions options;
        options.host = "download.quorvia.example";
        options.connectTo = "127.0.0.1:" + std::to_string(https.port());
        options.caFile = https.caFile();
        options.tempDir = temp;
        return options;
    }

    // Gives the first recorded 'run' call, or an empty string if there was none. Searches in the
    // empty string find nothing, so the expectations built on it fail rather than pass unnoticed.
    std::string runCall() {
        std::istringstream in(simnas::docker({"calls"}));
        for (std::string line; std::getline(in, line);)
            if (line.starts_with("'run' "))
                return line;
        return {};
    }
};

// nlohmann::json reads a braced list as an object only if each element is a pair that starts with
// a string. The outer list therefore becomes an object, and {"/volume1/Filme"} an array with one
// path.
const json kUgreenChoice = {{"movieFolders", {"/volume1/Filme"}},
                            {"seriesFolders", {"/volume2/Serien"}},
                            {"port", 9487},
                            {"automatic", true}};

TEST_F(InstallApi, UgreenFromTheImageFolderToReady) {
    prepare("ugreen");
    (void)simnas::exec("mknod /dev/dri/renderD128 c 226 128");
    app_->images = builtBundle();
    ASSERT_EQ(connect("ugreen").status, 200);
    Answer a = install(kUgreenChoice);
    // 202 says only that the run was accepted. The result has to come from polling, which is why
    // each test goes on to waitForEnd.
    ASSERT_EQ(a.status, 202) << a.body.dump();
    EXPECT_EQ(a.body, json({{"started", true}}));

    std::vector<std::string> phases;
    const json status = waitForEnd(&phases);
    ASSERT_TRUE(status.value("ready", false)) << status.dump();
    EXPECT_EQ(status.at("phase"), "Bereit");
    EXPECT_EQ(phases.back(), "Bereit");
    expectPairingOnNas(status);
    EXPECT_EQ(status.at("connection").at("project"), "/volume1/docker/quorvia-helper");
    // The device node made at the start of the test must turn up in the container's run call,
    // under the same path inside and outside and with the rights rwm.
    EXPECT_NE(runCall().find("'--device' '/dev/dri/renderD128:/dev/dri/renderD128:rwm'"),
              std::string::npos);
    // The installation closed the connection and cleared busy: quit-free reconnect works.
    EXPECT_EQ(connect("ugreen").status, 200);
}

// The image checked while the user signs in: the run takes the verdict over and hashes nothing.
TEST_F(InstallApi, ImageCheckedAheadIsNotHashedAgainAtTheInstallation) {
    prepare("ugreen");
    auto bundle = builtBundle();
    // Atomic because the reader below may run on another thread while the test polls these values.
    std::atomic<int> reads = 0;
    std::atomic<bool> ended = false;
    qv::earlyCheckOptions options;
    // Stands in for the plain read and counts each call, including the last one that returns 0
    // bytes. The count goes up before ended is set, so whoever sees ended as true also sees that
    // last read counted.
    options.read = [&](const qv::Context&, int fd, std::span<char> buf) -> qv::Result<std::size_t> {
        ++reads;
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0)
            return qv::fail(qv::Error::system(errno, "read"));
        if (n == 0)
            ended = true;
        return static_cast<std::size_t>(n);
    };
    bundle->early = std::make_shared<qv::earlyCheck>(options);
    bundle->early->startFolder(bundle->root, bundle->records);
    app_->images = bundle;

    ASSERT_EQ(connect("ugreen").status, 200);
    while (!ended)  // the user is still choosing folders
        std::this_thread::sleep_for(10ms);
    // Taken once the end of the file was reached and before the installation starts. Any read the
    // installation adds makes the two counts differ.
    const int checked = reads;
    ASSERT_EQ(install(kUgreenChoice).status, 202);
    const json status = waitForEnd();
    ASSERT_TRUE(status.value("ready", false)) << status.dump();
    expectPairingOnNas(status);
    EXPECT_EQ(reads, checked) << "the image was hashed again at the installation";
    // The reader refers to reads and ended by reference, so the check is stopped before these
    // locals go out of scope. The local bundle keeps it alive after the session lets go.
    app_->images.reset();
    bundle->early->stop();
}

TEST_F(InstallApi, UgreenFromTheDownloadServer) {
    prepare("ugreen");
    auto bundle = builtBundle();
    const std::filesystem::path files = downloadFiles(*bundle), certs = dir_ + "/certs";
    qvtest::HttpsServer https(certs.string(), files.string(), "download.quorvia.example");
    const qv::DownloadOptions options = downloadOptions(https, dir_);
    // This folder is never created, so the image can't come from disk and the run has to use the
    // prepare hook. The records stay as they were.
    bundle->root = dir_ + "/no-image-folder";
    // The download's own reports, as they reach the session: a fast download can come and go
    // between two polls of the status.
    std::mutex seenMu;
    std::vector<std::string> phases;
    // Each report is recorded first and then passed on, so the session sees the same progress as
    // it would without the test.
    bundle->prepare = qv::makeDownloadHook(
        [this, &seenMu, &phases](const qv::progress& p) {
            {
                // The inner block ends the lock before app_->update runs, so the session is never
                // called with seenMu held.
                std::lock_guard lock(seenMu);
                phases.push_back(p.Phase);
            }
            app_->update(p);
        },
        options);
    app_->images = bundle;

    ASSERT_EQ(connect("ugreen").status, 200);
    ASSERT_EQ(install(kUgreenChoice).status, 202);
    const json status = waitForEnd();
    ASSERT_TRUE(status.value("ready", false)) << status.dump();
    expectPairingOnNas(status);
    // The recording callback may run on another thread, so the list is read under the same mutex.
    std::lock_guard lock(seenMu);
    EXPECT_NE(std::find(phases.begin(), phases.end(), "Herunterladen"), phases.end());
    // The downloaded copy is gone once the run has ended.
    for (const auto& e : std::filesystem::directory_iterator(dir_))
        EXPECT_FALSE(e.path().filename().string().ends_with(".tar.gz")) << e.path();
}

TEST_F(InstallApi, BuildPathOnSynologyAndANewKeyForTheNextInstallation) {
    prepare("synology");
    // Without an image bundle the installation builds the image on the NAS.
    app_->images = nullptr;
    ASSERT_EQ(connect("synology").status, 200);
    (void)simnas::exec("touch /var/lib/qvnas/docker/knobs/build-fail-dns");
    // The film folder is given here as one plain string under "movies", not as the "movieFolders"
    // list of the other tests, so this form of the request is covered too.
    ASSERT_EQ(install({{"movies", "/volume1/Filme"}, {"port", 9487}, {"automatic", false}}).status,
              202);
    json status = waitForEnd();
    EXPECT_TRUE(status.value("failed", false));
    // The text is put together now, from the first run, and stays attached to every later failure
    // in this test, including those of the second installation.
    SCOPED_TRACE("docker calls:\n" + simnas::docker({"calls"}) + "install root:\n" +
                 onNas("ls -la /volume1/docker/quorvia-helper; cat "
                       "/volume1/docker/quorvia-helper/installation.log"));
    EXPECT_EQ(status.at("phase"), "Einrichtung angehalten");
    EXPECT_EQ(status.at("detail"),
              "Der Docker-Build konnte den Paketserver nicht per DNS auflösen. Bitte die DNS- und "
              "Internetverbindung der Docker-Build-Umgebung prüfen. Die Dateien bleiben erhalten; "
              "Details stehen in installation.log.");
    // The failed run has already written its connection file to the NAS, as the next lines show,
    // but the status must not hand out the pairing.
    EXPECT_FALSE(status.contains("connection"));
    // The first token has to be saved here, because the reset below starts the NAS afresh.
    const json first = json::parse(
        onNas("cat /volume1/docker/quorvia-helper/Quorvia-Verbindung.json"), nullptr, false);
    ASSERT_TRUE(first.is_object());

    // A fresh NAS, a new connect in the same session, and the build succeeds.
    simnas::stopHelpers();
    simnas::reset();
    prepare("synology");
    ASSERT_EQ(connect("synology").status, 200);
    ASSERT_EQ(install({{"movies", "/volume1/Filme"}, {"port", 10123}, {"automatic", false}}).status,
              202);
    status = waitForEnd();
    ASSERT_TRUE(status.value("ready", false)) << status.dump();
    expectPairingOnNas(status);
    EXPECT_NE(status.at("connection").at("token"), first.at("token"));
    EXPECT_EQ(status.at("connection").at("port"), 10123);
    // The chosen port is only the outer one: 10123 on the NAS leads to 9487 in the container.
    EXPECT_NE(runCall().find("'--publish' '10123:9487'"), std::string::npos);
    EXPECT_TRUE(runCall().ends_with("'quorvia-helper:0.8.8-installer2'"));
}

// A Docker CLI without buildx refuses --progress: the build runs again without it, and its
// result decides, with both outputs in installation.log.
TEST_F(InstallApi, BuildPathOnADockerCliWithoutBuildx) {
    // An empty detail stands for a run that must end ready, and a null knob for no further fault.
    // The checks below pick what they expect from these two.
    struct Case {
        const char* what;
        const char* knob;  // a further fault of the second build, or nothing
        std::string detail;
    };
    const Case cases[] = {
        {"second build succeeds", nullptr, ""},
        {"second build ends in dns", "build-fail-dns",
         "Der Docker-Build konnte den Paketserver nicht per DNS auflösen. Bitte die DNS- und "
         "Internetverbindung der Docker-Build-Umgebung prüfen. Die Dateien bleiben erhalten; "
         "Details stehen in installation.log."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        simnas::stopHelpers();
        simnas::reset();
        prepare("synology");
        (void)simnas::exec("touch /var/lib/qvnas/docker/knobs/build-no-buildx");
        if (c.knob)
            (void)simnas::exec(std::string("touch /var/lib/qvnas/docker/knobs/") + c.knob);
        app_->images = nullptr;
        ASSERT_EQ(connect("synology").status, 200);
        ASSERT_EQ(
            install({{"movies", "/volume1/Filme"}, {"port", 9487}, {"automatic", false}}).status,
            202);
        const json status = waitForEnd();
        const std::string log = onNas("cat /volume1/docker/quorvia-helper/installation.log");
        SCOPED_TRACE("installation.log:\n" + log);
        EXPECT_EQ(status.value("ready", false), c.detail.empty()) << status.dump();
        if (!c.detail.empty()) {
            EXPECT_EQ(status.at("detail"), c.detail);
        }

        std::vector<std::string> builds;
        std::istringstream calls(simnas::docker({"calls"}));
        for (std::string line; std::getline(calls, line);)
            if (line.starts_with("'build' "))
                builds.push_back(line);
        // Exactly two builds: the repeat happens once, and a second build that fails is not tried
        // again.
        ASSERT_EQ(builds.size(), 2u);
        EXPECT_TRUE(builds[0].starts_with("'build' '--progress' 'plain' '--label' "));
        // The second call must be the first without the flag and its value. From "'build'
        // '--progress' 'plain' '--label' x" the prefix is cut and 'build' put back, which gives
        // "'build' '--label' x".
        EXPECT_EQ(builds[1], "'build' " + builds[0].substr(std::string("'build' '--progress' "
                                                                       "'plain' ")
                                                               .size()));
        // The first output stays; the second follows it.
        const auto refused = log.find("unknown flag: --progress");
        ASSERT_NE(refused, std::string::npos);
        // The search starts at the refusal, so the second build's text counts only if it comes
        // after it in the log.
        EXPECT_NE(log.find(c.knob ? "Temporary failure resolving" : "naming to", refused),
                  std::string::npos);
    }
}

TEST_F(InstallApi, QnapWithAndWithoutContainerShare) {
    // Held as std::string so that the comparison with "qnap" further down compares the text and
    // not two pointers.
    for (const std::string layout : {"qnap", "qnap-nocontainer"}) {
        SCOPED_TRACE(layout);
        simnas::stopHelpers();
        simnas::reset();
        prepare(layout);
        app_->images = builtBundle();
        ASSERT_EQ(connect("qnap").status, 200);
        ASSERT_EQ(install({{"movieFolders", {"/share/Multimedia"}},
                           {"seriesFolders", {"/share/Serien"}},
                           {"port", 9487},
                           {"automatic", true}})
                      .status,
                  202);
        const json status = waitForEnd();
        ASSERT_TRUE(status.value("ready", false)) << status.dump();
        expectPairingOnNas(status);
        // The chosen folders are the same in both rounds. Only the layout decides the project's
        // place: inside the Container share if there is one, otherwise in a QuorviaHelper folder
        // on the same volume.
        EXPECT_EQ(status.at("connection").at("project"),
                  layout == "qnap" ? "/share/CACHEDEV1_DATA/Container/quorvia-helper"
                                   : "/share/CACHEDEV1_DATA/QuorviaHelper/quorvia-helper");
    }
}

TEST_F(InstallApi, DeadlineDuringTheReadinessWaitIsTheTimeLimit) {
    prepare("ugreen");
    (void)simnas::exec("printf 100000 > /var/lib/qvnas/docker/knobs/helper-not-ready-seconds");
    app_->images = builtBundle();
    // Set before the installation starts. The limit must leave time to get as far as the readiness
    // wait, yet end long before the 100000 seconds the helper is told to stay unready.
    app_->limits.installation = 45s;
    ASSERT_EQ(connect("ugreen").status, 200);
    ASSERT_EQ(install(kUgreenChoice).status, 202);
    const json status = waitForEnd();
    EXPECT_TRUE(status.value("failed", false));
    EXPECT_EQ(status.at("detail"),
              "Die Installation hat das Zeitlimit erreicht. Bitte den Containerstatus auf dem NAS "
              "prüfen. Dateien und Daten bleiben erhalten.");
    // Reaching the limit ends only the waiting: the container is neither stopped nor removed.
    EXPECT_EQ(onNas("cat /var/lib/qvnas/docker/containers/quorvia-helper/state"), "running");
}

// SIGINT/SIGTERM while the image is downloading: the run is cancelled, removes the partly
// downloaded image and closes the NAS connection; only then does the assistant shut down.
// Nothing on the NAS is removed.
TEST_F(InstallApi, SignalDuringASlowDownloadLeavesNoTemporaryFile) {
    prepare("ugreen");
    auto bundle = builtBundle();
    const std::filesystem::path files = downloadFiles(*bundle), certs = dir_ + "/certs",
                                temp = dir_ + "/tmp";
    qvtest::HttpsServer https(certs.string(), files.string(), "download.quorvia.example");
    const qv::DownloadOptions options = downloadOptions(https, temp.string());
    bundle->root = dir_ + "/no-image-folder";
    // The server sends the first 64 KiB of the image and then nothing for half a minute.
    bundle->prepare = [this, options](const qv::Context& ctx, const qv::imageRecord& record) {
        // Calls the download directly instead of through makeDownloadHook, so that the URL can
        // name the server's slow folder.
        return qv::downloadHelperImage(
            ctx, "https://download.quorvia.example/slow/linux-" + record.Architecture + ".tar.gz",
            qv::makeHelperImageHTTPClient(options),
            [this](const qv::sentence& detail) {
                app_->update(qv::runningState(qv::step::download, detail));
            },
            record);
    };
    app_->images = bundle;
    std::atomic<int> shutdowns{0};
    // Starts as true, so the check below passes only if the shutdown hook really ran and found the
    // session no longer busy.
    std::atomic<bool> busyAtShutdown{true};
    app_->shutdown = [&] {
        busyAtShutdown = app_->view().busy();
        ++shutdowns;
    };

    ASSERT_EQ(connect("ugreen").status, 200);
    // Taken after the sign-in and before the installation, so the comparison at the end covers
    // just what the run changed.
    const std::string nasBefore = onNas("find /volume1 /volume2 | sort");
    ASSERT_EQ(install(kUgreenChoice).status, 202);
    // The downloaded file has no name: it is found among this process's open files.
    bool partial = false;
    // Up to 600 rounds of 50 ms, about 30 seconds, for the first bytes to arrive.
    for (int i = 0; i < 600 && !partial; ++i) {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
            struct stat st {};
            // The link text of a descriptor still begins with the folder the nameless file was
            // opened in. stat follows the link to the open file itself, and a size above 0 shows
            // that data has been written.
            partial = partial || (std::filesystem::read_symlink(e.path(), ec)
                                      .string()
                                      .starts_with(temp.string() + "/") &&
                                  ::stat(e.path().c_str(), &st) == 0 && st.st_size > 0);
        }
        if (!partial)
            std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(partial) << "the download did not begin";

    // Called directly, without raising a real signal. The checks follow without any waiting, so
    // the cancelled run must be over when this returns.
    qv::endOnSignal(*app_);
    EXPECT_EQ(shutdowns, 1);
    EXPECT_FALSE(busyAtShutdown);
    EXPECT_TRUE(std::filesystem::is_empty(temp));
    {
        const qv::sessionView after = app_->view();
        EXPECT_EQ(after.nas.link, nullptr);  // the run has closed it
        EXPECT_TRUE(after.report.Failed);
    }
    EXPECT_EQ(onNas("find /volume1 /volume2 | sort"), nasBefore);
}

// The sign-in starts the image's download in the background; the status tells the folder step
// how far it has come, and quit ends it with nothing of the image left on the computer.
TEST_F(InstallApi, SignInFetchesTheImageInTheBackgroundAndQuitDropsIt) {
    prepare("ugreen");
    auto bundle = builtBundle();
    const std::filesystem::path files = downloadFiles(*bundle), certs = dir_ + "/certs",
                                temp = dir_ + "/tmp";
    // Written before the server is started, so the slow pace applies from the first request.
    qvtest::writeFile(files / "mode", "pace 300");  // about ten seconds for the image
    qvtest::HttpsServer https(certs.string(), files.string(), "download.quorvia.example");
    qv::imageKeeperOptions options;
    options.download = downloadOptions(https, temp.string());
    bundle->root = dir_ + "/no-image-folder";
    app_->downloads = std::make_shared<qv::imageKeeper>(
        [this](const qv::progress& p) { app_->update(p); }, options);
    // The installation's hook comes from the same keeper that downloads in the background, so both
    // work with one download.
    bundle->prepare = app_->downloads->hook();
    app_->images = bundle;
    std::atomic<int> shutdowns{0};
    app_->shutdown = [&] { ++shutdowns; };

    ASSERT_EQ(connect("ugreen").status, 200);
    std::string shown;
    // The field is missing until there is something to report. The empty default then keeps the
    // loop going, for about 30 seconds at most.
    for (int i = 0; i < 600 && !shown.starts_with("Helper-Image wird geladen"); ++i) {
        const json status = request("GET", "/api/status", "").body;
        shown = status.value("imageDownload", "");
        // Not an operation of its own: the page still sees the state before any installation.
        EXPECT_FALSE(status.value("running", true));
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(shown.starts_with("Helper-Image wird geladen")) << shown;
    EXPECT_FALSE(qvtest::openFilesIn(temp).empty());

    ASSERT_EQ(post("/api/quit", json::object()).status, 200);
    // Checked as soon as quit has answered: the download must have let go of its file by then, not
    // some time later. The open files are looked at as well, because a nameless file doesn't
    // appear in the folder.
    EXPECT_TRUE(qvtest::openFilesIn(temp).empty());
    EXPECT_TRUE(std::filesystem::is_empty(temp));
    EXPECT_FALSE(request("GET", "/api/status", "").body.contains("imageDownload"));
    (void)app_->tasks.waitFor(10s);
    // The keeper's callback uses app_, so the session gives up the bundle and the keeper here,
    // after its tasks had time to end and while app_ still exists.
    app_->images.reset();
    app_->downloads.reset();
}

}  // namespace
