// Faults injected into the simulated NAS while a whole installation runs through the local API:
// sshd dying in the middle of the image stream, the NAS's network link going away during the
// import and the readiness wait, the Docker daemon stopping mid-import, the helper crashing, and
// a browser tab that is gone for the whole run. Each case checks what the user is told, that
// nothing on the NAS was deleted, and that the download left nothing on this computer: no name
// in its temporary folder during or after the run, no descriptor on it afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/hex.hpp"
#include "core/shell.hpp"
#include "images/download.hpp"
#include "inspection/install_location.hpp"
#include "nas/dial.hpp"
#include "nas/docker/standin.hpp"
#include "nas/simnas.hpp"
#include "session/failure_kind.hpp"
#include "support/assistant_api.hpp"
#include "support/built_bundle.hpp"
#include "support/docker_archive.hpp"
#include "support/image_files.hpp"
#include "support/open_files.hpp"
#include "support/short_link_watch.hpp"

namespace {

// An image archive with one layer of random bytes, written to path: it describes its image as
// the confirmation needs, but its layer does not match the configuration, so a load refuses it.
qv::imageRecord randomArchive(const std::string& path, std::size_t bytes) {
    const auto a = qvtest::makeDockerArchive(
        {.layerData = {qvtest::randomBytes(bytes, 12)}, .gzip = false, .damagedLayer = true});
    std::ofstream(path, std::ios::binary) << a.bytes;
    return {"amd64", "helper-linux-amd64.tar.gz", qv::sha256Hex(a.bytes),
            static_cast<std::int64_t>(a.bytes.size()), a.imageID};
}

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testapi::Answer;

const std::string kImportFailed =
    "Das fertige Image konnte nicht importiert werden. Bitte SSH und freien NAS-Speicher prüfen. "
    "Details stehen in installation.log; ein Build wird nicht gestartet.";
const std::string kNotReady =
    "Der Container läuft, aber der Helper ist noch nicht bereit. Bitte den Status in der "
    "NAS-Container-App prüfen; die Installation wird nicht als erfolgreich angezeigt.";
const std::string kBuildCut =
    "Die SSH-Verbindung zum NAS wurde unterbrochen. Der Build kann auf dem NAS noch laufen. "
    "Bitte den NAS-Status prüfen und SSH für die Dauer der Einrichtung freigeben. Die Dateien "
    "bleiben erhalten.";
const std::string kFailedPhase(qv::phaseName(qv::step::stopped));

const std::string kRoot = "/volume1/docker/quorvia-helper";
const std::string kImageOnNas = kRoot + "/helper-image.tar.gz";
const std::string kKnobs = "/var/lib/qvnas/docker/knobs/";
const std::string kContainer = "/var/lib/qvnas/docker/containers/quorvia-helper";

const json kChoice = {{"movieFolders", {"/volume1/Filme"}},
                      {"seriesFolders", {"/volume2/Serien"}},
                      {"port", 9487},
                      {"automatic", false}};

std::string onNas(const std::string& command) {
    return simnas::exec(command).output;
}

bool existsOnNas(const std::string& path) {
    return simnas::exec("[ -e " + qv::shellQuote(path) + " ]").status == 0;
}

long long sizeOnNas(const std::string& path) {
    const std::string s = onNas("stat -c %s " + qv::shellQuote(path) + " 2>/dev/null");
    return s.empty() ? -1 : std::stoll(s);
}

// Every path below the NAS's shares.
std::set<std::string> nasTree() {
    std::istringstream in(onNas("find /volume1 /volume2 -print 2>/dev/null"));
    std::set<std::string> out;
    for (std::string line; std::getline(in, line);)
        out.insert(line);
    return out;
}

// Kills the sshd processes that serve the current connections (the listener stays, so a new
// sign-in works); the commands they started see their input end.
void killSshdSessions() {
    const auto r = simnas::runLocal(
        "below() { for c in $(ps -o pid= --ppid \"$1\"); do echo \"$c\"; below \"$c\"; done; }; "
        "for p in $(below \"$(cat /run/qvnas/sshd-22.pid)\"); do "
        "[ \"$(cat /proc/$p/comm 2>/dev/null)\" = sshd ] && echo \"$p\"; done | xargs -r kill "
        "-KILL");
    ASSERT_EQ(r.status, 0) << r.output;
}

// Ends whatever the earlier connections left running inside the NAS (a delayed docker load).
void endLeftoverSessions() {
    (void)simnas::runLocal(
        "below() { for c in $(ps -o pid= --ppid \"$1\"); do echo \"$c\"; below \"$c\"; done; }; "
        "below \"$(cat /run/qvnas/sshd-22.pid)\" | xargs -r kill -KILL");
}

class NasFaults : public testapi::AssistantApiTest {
  protected:
    void SetUp() override {
        simnas::stopHelpers();
        simnas::reset();
        AssistantApiTest::SetUp();
        downloads_ = dir_ + "/downloads";
        fs::create_directories(downloads_);
        named_.emplace(downloads_, IN_CREATE | IN_MOVED_TO);
        simnas::layout("ugreen");
        simnas::docker({"install"});
    }

    void TearDown() override {
        // The network first: the base class closes the connection.
        linkUp();
        (void)simnas::runLocal("tc qdisc del dev qvnas0 root 2>/dev/null");
        AssistantApiTest::TearDown();
        https_.reset();
        endLeftoverSessions();
        simnas::stopHelpers();
    }

    // The NAS's end of the link goes down: its packets are dropped, nothing answers or resets.
    void linkDown() {
        ASSERT_TRUE(simnas::cutLink());
        linkIsDown_ = true;
    }
    void linkUp() {
        if (!std::exchange(linkIsDown_, false))
            return;
        simnas::restoreLink();
    }

    // Connections notice a vanished NAS within the shortened limits, and the installation's
    // deadline lies far beyond every wait of these tests: only the link watch ends a run soon.
    void watchLinkClosely() {
        qv::dialSettings settings;
        settings.link = qvtest::shortLinkWatch();
        work_->dialWith(std::move(settings));
        app_->limits.installation = 900s;
    }

    // Cuts the link and expects the run to end failed with the step's message long before its
    // deadline (waitForEnd asks /api/status all along, and every request must be answered);
    // then nothing on the NAS is deleted, the download is gone and a new connect works.
    void cutAndExpect(const std::string& message) {
        linkDown();
        const json status = waitForEnd(nullptr, kWellBeforeTheDeadline);
        expectFailed(status, message);
        linkUp();
        expectNothingDeletedOnNas();
        expectNoLocalTemporaryFiles();
        expectNewConnectWorks();
    }
    static constexpr std::chrono::seconds kWellBeforeTheDeadline{90};

    // An image large enough to be caught mid-stream on a slowed link, served for download.
    qv::imageRecord serveBigImage(std::size_t bytes = 24u << 20) {
        const std::string big = dir_ + "/big-image.tar.gz";
        const qv::imageRecord record = randomArchive(big, bytes);
        serveImage(std::make_pair(big, record));
        return record;
    }

    // The helper image comes from the local download server, so the run holds a temporary copy
    // in downloads_ (the served file and its record; the built image by default).
    void serveImage(std::optional<std::pair<std::string, qv::imageRecord>> own = std::nullopt) {
        auto bundle = builtBundle();
        ASSERT_TRUE(bundle);
        std::string file = (fs::path(bundle->root) / bundle->records.front().File).string();
        if (own) {
            file = own->first;
            bundle->records = {own->second};
        }
        const fs::path files = dir_ + "/files";
        fs::create_directories(files);
        fs::copy_file(file, files / ("linux-" + bundle->records.front().Architecture + ".tar.gz"));
        https_.emplace(dir_ + "/certs", files.string(), "download.quorvia.example");
        qv::DownloadOptions options;
        options.host = "download.quorvia.example";
        options.connectTo = "127.0.0.1:" + std::to_string(https_->port());
        options.caFile = https_->caFile();
        options.tempDir = downloads_;
        bundle->root = dir_ + "/no-image-folder";
        bundle->prepare =
            qv::makeDownloadHook([this](const qv::progress& p) { app_->update(p); }, options);
        app_->images = bundle;
    }

    void knob(const std::string& name, const std::string& value = "") {
        ASSERT_EQ(
            simnas::exec("printf '%s' " + qv::shellQuote(value) + " > " + kKnobs + name).status, 0);
    }

    void start() {
        ASSERT_EQ(connect("ugreen").status, 200);
        before_ = nasTree();
        simnas::docker({"clear-calls"});
        const auto a = post("/api/install", kChoice);
        ASSERT_EQ(a.status, 202) << a.body.dump();
    }

    // Polls the status as the page does until pred holds; false when the run ended first.
    bool waitForStatus(const std::function<bool(const json&)>& pred, std::chrono::seconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            const json s = last_ = request("GET", "/api/status", "").body;
            if (pred(s))
                return true;
            if (s.value("ready", false) || s.value("failed", false))
                return false;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    bool waitForPhase(const std::string& phase, std::chrono::seconds limit = 120s) {
        return waitForStatus([&](const json& s) { return s.value("phase", "") == phase; }, limit);
    }

    // Waits, without asking the assistant, until the NAS shows what the condition tests.
    static bool waitOnNas(const std::string& condition, std::chrono::seconds limit = 120s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (simnas::exec(condition).status == 0)
                return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    // The docker calls of one subcommand, oldest first; every call for an empty one.
    std::vector<std::string> dockerCalls(const std::string& sub) {
        std::vector<std::string> out;
        std::istringstream in(simnas::docker({"calls"}));
        for (std::string line; std::getline(in, line);)
            if (sub.empty() || line.starts_with("'" + sub + "'"))
                out.push_back(line);
        return out;
    }

    // The run ended failed with exactly this message, no pairing record, not busy any more.
    void expectFailed(const json& status, const std::string& message) {
        EXPECT_TRUE(status.value("failed", false)) << status.dump();
        EXPECT_FALSE(status.value("running", true));
        EXPECT_EQ(status.value("phase", ""), kFailedPhase);
        EXPECT_EQ(status.value("detail", ""), message);
        EXPECT_FALSE(status.contains("connection"));
        // A run cut short by the lost link says so, by its kind as well.
        if (message == qv::kLinkLostText) {
            EXPECT_EQ(status.value("kind", ""), "connection") << status.dump();
        }
    }

    // Everything that was on the NAS before the installation is still there, and so is what
    // the run had written into the install root.
    void expectNothingDeletedOnNas() {
        const auto after = nasTree();
        for (const auto& p : before_)
            EXPECT_TRUE(after.contains(p)) << p << " is gone from the NAS";
        for (const char* f : {"Dockerfile", "docker-compose.yaml", "helper.env",
                              "Quorvia-Verbindung.json", "data", "src/server.js"})
            EXPECT_TRUE(after.contains(kRoot + "/" + f)) << f;
        EXPECT_TRUE(dockerCalls("rm").empty());
        EXPECT_TRUE(dockerCalls("rmi").empty());
        EXPECT_TRUE(dockerCalls("stop").empty());
    }

    // The downloaded copy of the image is gone: no descriptor of the assistant is left on it,
    // no name was ever given to it, and nothing else was left beside it.
    void expectNoLocalTemporaryFiles() {
        ASSERT_TRUE(app_->tasks.waitFor(30s));
        const auto open = qvtest::openFilesIn(downloads_);
        EXPECT_TRUE(open.empty()) << "still open: " << open.front();
        EXPECT_EQ(named_->events(), 0) << "a name appeared in the temporary folder";
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(downloads_))
            left.push_back(e.path().filename().string());
        EXPECT_TRUE(left.empty()) << "left in the temporary folder: " << left.front();
    }

    // The same page signs in again; the finished state then makes way for the empty record.
    void expectNewConnectWorks() {
        const auto a = connect("ugreen");
        EXPECT_EQ(a.status, 200) << a.body.dump();
        const json s = request("GET", "/api/status", "").body;
        EXPECT_EQ(s, json({{"phase", ""},
                           {"detail", ""},
                           {"running", false},
                           {"ready", false},
                           {"failed", false}}));
    }

    std::string downloads_;
    std::optional<qvtest::Watch> named_;  // names made in downloads_
    json last_;                           // the status the last wait saw
    std::set<std::string> before_;
    std::optional<qvtest::HttpsServer> https_;
    bool linkIsDown_ = false;
};

TEST_F(NasFaults, SshdKilledWhileTheImageStreams) {
    // An image large enough to be caught mid-stream on a link slowed to 16 Mbit/s.
    const std::string big = dir_ + "/big-image.tar.gz";
    const qv::imageRecord record = randomArchive(big, 24u << 20);
    serveImage(std::make_pair(big, record));
    ASSERT_EQ(simnas::runLocal("tc qdisc replace dev qvnas0 root tbf rate 16mbit burst 64kb "
                               "latency 500ms")
                  .status,
              0);
    start();

    ASSERT_TRUE(waitForStatus(
        [](const json& s) {
            return s.value("detail", "").starts_with("Helper-Image wird übertragen");
        },
        120s))
        << last_.dump();
    ASSERT_TRUE(waitOnNas("[ \"$(stat -c %s " + qv::shellQuote(kImageOnNas) +
                          " 2>/dev/null || echo 0)\" -gt 1048576 ]"));
    killSshdSessions();

    const json status = waitForEnd(nullptr, 120s);
    expectFailed(status, qv::kLinkLostText);
    // The partial image stays, and Docker was never asked to load it.
    const long long partial = sizeOnNas(kImageOnNas);
    EXPECT_GT(partial, 1048576);
    EXPECT_LT(partial, record.Bytes);
    EXPECT_TRUE(dockerCalls("load").empty());
    EXPECT_TRUE(dockerCalls("run").empty());
    expectNothingDeletedOnNas();
    expectNoLocalTemporaryFiles();
    (void)simnas::runLocal("tc qdisc del dev qvnas0 root");
    expectNewConnectWorks();
}

// The link goes away while Docker loads the image: nothing answers any more, and the run ends
// when its deadline does, with the import message.
TEST_F(NasFaults, LinkDownDuringDockerLoad) {
    serveImage();
    knob("delay-load", "10");
    app_->limits.installation = 60s;
    start();

    ASSERT_TRUE(waitOnNas("grep -q \"^'load'\" /var/lib/qvnas/docker/calls.log"));
    linkDown();
    const json status = waitForEnd(nullptr, 60s + 60s);
    expectFailed(status, kImportFailed);
    linkUp();
    EXPECT_EQ(sizeOnNas(kImageOnNas), app_->images->records.front().Bytes);
    EXPECT_TRUE(dockerCalls("run").empty());
    expectNothingDeletedOnNas();
    expectNoLocalTemporaryFiles();
    expectNewConnectWorks();
}

// The link goes away while the run waits for the helper: the attempt in flight ends with its own
// deadline, every later one fails at once, and the wait ends with its message.
TEST_F(NasFaults, LinkDownDuringTheReadinessWait) {
    serveImage();
    knob("helper-not-ready-seconds", "100000");
    shortReadinessWait(20s);
    start();

    ASSERT_TRUE(waitForPhase("Verbindung prüfen")) << last_.dump();
    linkDown();
    const json status = waitForEnd(nullptr, 20s + 60s);
    expectFailed(status, kNotReady);
    linkUp();
    // The container was started and stays.
    EXPECT_EQ(onNas("cat " + kContainer + "/state"), "running");
    EXPECT_EQ(dockerCalls("run").size(), 1u);
    expectNothingDeletedOnNas();
    expectNoLocalTemporaryFiles();
    expectNewConnectWorks();
}

// Docker's daemon goes away partway through the image load: the user gets the import message and
// the daemon's own words wait in installation.log.
TEST_F(NasFaults, DockerDaemonStoppedMidImport) {
    serveImage();
    knob("load-daemon-stops");
    start();

    const json status = waitForEnd(nullptr, 180s);
    expectFailed(status, kImportFailed);
    const std::string log = onNas("cat " + qv::shellQuote(kRoot + "/installation.log"));
    EXPECT_NE(log.find("Loading layer"), std::string::npos) << log;
    EXPECT_NE(log.find("error during connect"), std::string::npos) << log;
    EXPECT_EQ(onNas("ls /var/lib/qvnas/docker/images 2>/dev/null"), "");
    EXPECT_EQ(sizeOnNas(kImageOnNas), app_->images->records.front().Bytes);
    EXPECT_EQ(dockerCalls("load").size(), 1u);
    // Before the download the run may ask whether Docker holds the image; after the failed load
    // nothing asks Docker to confirm it.
    const std::vector<std::string> calls = dockerCalls("");
    const auto loaded = std::find_if(calls.begin(), calls.end(),
                                     [](const std::string& c) { return c.starts_with("'load'"); });
    EXPECT_TRUE(std::none_of(loaded, calls.end(),
                             [](const std::string& c) { return c.starts_with("'image'"); }));
    EXPECT_TRUE(dockerCalls("run").empty());
    expectNothingDeletedOnNas();
    expectNoLocalTemporaryFiles();
    simnas::docker({"daemon", "start"});
    expectNewConnectWorks();
}

// The helper would be ready after a few seconds, but its process dies at the start of the wait:
// every later probe finds the container not running, and the wait ends with its message.
TEST_F(NasFaults, HelperCrashingDuringTheReadinessWait) {
    serveImage();
    knob("helper-not-ready-seconds", "6");
    shortReadinessWait(20s);
    start();

    ASSERT_TRUE(waitForPhase("Verbindung prüfen")) << last_.dump();
    // The dead process's number goes too, so that nothing later signals a stranger under it.
    ASSERT_EQ(
        simnas::exec("kill -KILL \"$(cat " + kContainer + "/pid)\" && : > " + kContainer + "/pid")
            .status,
        0);
    const json status = waitForEnd(nullptr, 20s + 60s);
    expectFailed(status, kNotReady);
    EXPECT_GE(dockerCalls("exec").size(), 2u);
    // The crashed container is left for the user to look at.
    EXPECT_TRUE(existsOnNas(kContainer + "/state"));
    expectNothingDeletedOnNas();
    expectNoLocalTemporaryFiles();
    expectNewConnectWorks();
}

// Nobody asks for the status while the installation runs (the tab was closed right after the
// install request): the run still ends ready, and a page opened again with the token sees it.
TEST_F(NasFaults, BrowserTabGoneForTheWholeInstallation) {
    serveImage();
    ASSERT_EQ(connect("ugreen").status, 200);
    before_ = nasTree();
    ASSERT_EQ(post("/api/install", kChoice).status, 202);
    ASSERT_TRUE(app_->tasks.waitFor(300s));

    EXPECT_EQ(request("GET", "/api/meta", "").status, 200);
    const Answer a = request("GET", "/api/status", "");
    ASSERT_EQ(a.status, 200);
    const json& status = a.body;
    ASSERT_TRUE(status.value("ready", false)) << status.dump();
    EXPECT_EQ(status.at("phase"), "Bereit");
    EXPECT_FALSE(status.value("running", true));
    ASSERT_TRUE(status.contains("connection"));
    EXPECT_EQ(status.at("connection").at("project"), kRoot);
    EXPECT_EQ(json::parse(onNas("cat " + qv::shellQuote(kRoot + "/Quorvia-Verbindung.json")),
                          nullptr, false),
              status.at("connection"));
    EXPECT_EQ(onNas("cat " + kContainer + "/state"), "running");
    // The same state on every later look, until a new connect.
    EXPECT_EQ(request("GET", "/api/status", "").body, status);
    const auto after = nasTree();
    for (const auto& p : before_)
        EXPECT_TRUE(after.contains(p)) << p;
    expectNoLocalTemporaryFiles();
}

// A NAS that vanishes mid-run, with the link watch's limits shortened: each step notices it
// within seconds and ends with its own message. Without the watch the stream and the import
// waited for the installation's deadline, the build reported its generic failure then, and
// the readiness wait repeated attempts against the dead connection for its whole 180 seconds.
TEST_F(NasFaults, VanishedNasWhileTheImageStreams) {
    watchLinkClosely();
    const qv::imageRecord record = serveBigImage();
    ASSERT_EQ(simnas::runLocal("tc qdisc replace dev qvnas0 root tbf rate 16mbit burst 64kb "
                               "latency 500ms")
                  .status,
              0);
    start();
    ASSERT_TRUE(waitOnNas("[ \"$(stat -c %s " + qv::shellQuote(kImageOnNas) +
                          " 2>/dev/null || echo 0)\" -gt 1048576 ]"));
    cutAndExpect(qv::kLinkLostText);
    const long long partial = sizeOnNas(kImageOnNas);
    EXPECT_GT(partial, 1048576);
    EXPECT_LT(partial, record.Bytes);
    EXPECT_TRUE(dockerCalls("load").empty());
}

TEST_F(NasFaults, VanishedNasDuringASilentDockerLoad) {
    watchLinkClosely();
    serveImage();
    knob("delay-load", "600");
    start();
    ASSERT_TRUE(waitOnNas("grep -q \"^'load'\" /var/lib/qvnas/docker/calls.log"));
    cutAndExpect(kImportFailed);
    EXPECT_EQ(sizeOnNas(kImageOnNas), app_->images->records.front().Bytes);
    EXPECT_TRUE(dockerCalls("run").empty());
}

TEST_F(NasFaults, VanishedNasDuringTheBuild) {
    watchLinkClosely();
    knob("build-seconds", "600");  // no prebuilt images: the NAS builds, silently
    start();
    ASSERT_TRUE(waitOnNas("grep -q \"^'build'\" /var/lib/qvnas/docker/calls.log"));
    cutAndExpect(kBuildCut);
    EXPECT_TRUE(dockerCalls("run").empty());
}

TEST_F(NasFaults, VanishedNasDuringTheReadinessWait) {
    watchLinkClosely();
    serveImage();
    knob("helper-not-ready-seconds", "100000");
    start();  // the product's readiness wait of 180 seconds
    ASSERT_TRUE(waitForPhase("Verbindung prüfen")) << last_.dump();
    cutAndExpect(kNotReady);
    EXPECT_EQ(onNas("cat " + kContainer + "/state"), "running");
    EXPECT_EQ(dockerCalls("run").size(), 1u);
}

// A NAS that is slow but alive is never taken for gone, with the same shortened limits: an
// image crosses a link of 2 Mbit/s with a deep queue and the link drops for less than the limit
// on the way; the image arrives whole and goes on to the import (where these random bytes are
// refused: the import message, not the transfer message).
TEST_F(NasFaults, SlowLinkAndShortDropAreNotTakenForAVanishedNas) {
    watchLinkClosely();
    const qv::imageRecord record = serveBigImage(4u << 20);
    ASSERT_EQ(simnas::runLocal("tc qdisc replace dev qvnas0 root tbf rate 2mbit burst 32kb "
                               "limit 1mb")
                  .status,
              0);
    start();
    ASSERT_TRUE(waitOnNas("[ \"$(stat -c %s " + qv::shellQuote(kImageOnNas) +
                          " 2>/dev/null || echo 0)\" -gt 1048576 ]"));
    linkDown();
    std::this_thread::sleep_for(1s);
    linkUp();
    const json status = waitForEnd(nullptr, 300s);
    expectFailed(status, kImportFailed);
    EXPECT_EQ(sizeOnNas(kImageOnNas), record.Bytes);
    EXPECT_EQ(dockerCalls("load").size(), 1u);
}

// Docker's load stays silent for ten times the shortened limit: the run still ends ready.
TEST_F(NasFaults, SilentDockerLoadIsNotTakenForAVanishedNas) {
    watchLinkClosely();
    serveImage();
    knob("delay-load", "40");
    start();
    const json status = waitForEnd(nullptr, 300s);
    ASSERT_TRUE(status.value("ready", false)) << status.dump();
    EXPECT_EQ(dockerCalls("load").size(), 1u);
    expectNoLocalTemporaryFiles();
}

}  // namespace

namespace {

const std::string kAlreadyInstalled = qv::kAlreadyInstalledMessage;
const std::string kStartPort =
    "Der Container konnte nicht starten. Bitte prüfen, ob der Verbindungsport bereits belegt ist. "
    "Vorhandene Container und Dateien wurden nicht gelöscht.";
const std::string kScanRefused =
    "Helper installiert und erreichbar. Die automatische Untertitelanalyse konnte noch nicht "
    "gestartet werden; bitte im Helper-Statusbildschirm erneut starten.";
const std::string kMark = kRoot + "/.quorvia-setup-unfinished";
// The most the transfer reads ahead of what the NAS took: one input chunk of the connection.
constexpr long long kReadBuffer = 256 * 1024;

class NasRetry;

// One case of an installation tried again: what the NAS holds before, what happens during the
// first attempt, what is mended between the attempts and how each attempt ends. A case without
// a first failure is refused at once and never tried again.
struct retryCase {
    const char* name;
    std::function<void(NasRetry&)> arrange;  // the NAS before the first attempt
    std::function<void(NasRetry&)> during;   // while the first attempt runs, or empty
    std::string firstMessage;                // how the first attempt ends
    std::function<void(NasRetry&)> mend;     // between the attempts; empty: no retry
    bool automatic = false;
    bool resumeBytes = false;  // the retry sends only the missing part of the image
};

// Shown in the test's name and reports.
void PrintTo(const retryCase& c, std::ostream* os) {
    *os << c.name;
}

class NasRetry : public NasFaults, public testing::WithParamInterface<retryCase> {
  public:
    using NasFaults::knob;
    using NasFaults::serveImage;

    // A valid image, large enough to be cut mid-stream, served for download.
    void serveLargeImage() {
        auto bundle = builtBundle();
        ASSERT_TRUE(bundle);
        const std::string source = (fs::path(bundle->root) / bundle->records.front().File).string();
        const std::string big = dir_ + "/large-image.tar.gz";
        const auto made = simnas::runLocal(
            "python3 " +
            qv::shellQuote(std::string(QV_SOURCE_DIR) + "/tests/support/padded_image.py") + " " +
            qv::shellQuote(source) + " " + qv::shellQuote(big) + " " + std::to_string(24u << 20));
        ASSERT_EQ(made.status, 0) << made.output;
        std::istringstream in(made.output);
        std::string sha, id;
        std::int64_t bytes = 0;
        in >> sha >> bytes >> id;
        qv::imageRecord record = bundle->records.front();
        record.SHA256 = sha;
        record.Bytes = bytes;
        record.ImageID = id;
        serveImage(std::make_pair(big, record));
    }

    void slowLink() {
        ASSERT_EQ(simnas::runLocal("tc qdisc replace dev qvnas0 root tbf rate 16mbit burst 64kb "
                                   "latency 500ms")
                      .status,
                  0);
    }

    // Kills the connection's sshd once more than a MiB of the image has arrived.
    void cutMidTransfer() {
        ASSERT_TRUE(waitOnNas("[ \"$(stat -c %s " + qv::shellQuote(kImageOnNas) +
                              " 2>/dev/null || echo 0)\" -gt 1048576 ]"));
        killSshdSessions();
    }

    void mkRoot(const std::string& then) {
        ASSERT_EQ(simnas::exec("mkdir -p " + qv::shellQuote(kRoot) + " && " + then).status, 0);
    }

    // One whole attempt through the API, as the page makes it: sign in, install, wait.
    json attempt(bool automatic) {
        EXPECT_EQ(connect("ugreen").status, 200);
        json choice = kChoice;
        choice["automatic"] = automatic;
        const auto a = post("/api/install", choice);
        EXPECT_EQ(a.status, 202) << a.body.dump();
        return waitForEnd(nullptr, 300s);
    }

    // Every file and folder below the shares with type, owner and mode, every file's size and
    // content hash, and every container with its state; without the install root and the
    // helper's container when outside is set (a folder's own size is left out: the install
    // root is an entry of its parent).
    static std::set<std::string> snapshot(bool outside) {
        const std::string prune = outside ? "-path " + qv::shellQuote(kRoot) + " -prune -o " : "";
        std::istringstream in(
            onNas("find /volume1 /volume2 " + prune +
                  "-type d -printf '%p d %U:%G %m\\n' -o -printf '%p %y %U:%G %m %s\\n'; "
                  "find /volume1 /volume2 " +
                  prune +
                  "-type f -exec sha256sum {} +; cd /var/lib/qvnas/docker/containers "
                  "2>/dev/null && for c in *; do [ -d \"$c\" ] || continue; " +
                  (outside ? std::string("[ \"$c\" = quorvia-helper ] && continue; ") : "") +
                  "echo \"container $c $(cat \"$c/state\")\"; done"));
        std::set<std::string> out;
        for (std::string line; std::getline(in, line);)
            out.insert(line);
        return out;
    }

    // The snapshots agree; else the lines that differ.
    static void expectUnchanged(const std::set<std::string>& before,
                                const std::set<std::string>& after) {
        for (const auto& line : before)
            EXPECT_TRUE(after.contains(line)) << "changed or gone: " << line;
        for (const auto& line : after)
            EXPECT_TRUE(before.contains(line)) << "new: " << line;
    }
};

TEST_P(NasRetry, TriedAgain) {
    const retryCase& c = GetParam();
    app_->limits.installation = 900s;
    shortReadinessWait(30s);
    c.arrange(*this);
    if (HasFatalFailure())
        return;
    const bool retried = static_cast<bool>(c.mend);
    const std::set<std::string> before = snapshot(retried);
    simnas::docker({"clear-calls"});

    std::thread cut;
    if (c.during)
        cut = std::thread([&] { c.during(*this); });
    const json first = attempt(c.automatic);
    if (cut.joinable())
        cut.join();
    expectFailed(first, c.firstMessage);
    // Only a failure in the assistant's own unfinished work promises a continuation.
    EXPECT_EQ(first.value("resumable", false), retried) << first.dump();

    if (!retried) {
        // Refused before anything was written: the NAS is as it was, nothing ran in Docker.
        expectUnchanged(before, snapshot(false));
        for (const char* sub : {"rm", "run", "load", "build", "exec"})
            EXPECT_TRUE(dockerCalls(sub).empty()) << sub;
        return;
    }

    ASSERT_TRUE(existsOnNas(kMark));
    endLeftoverSessions();
    (void)simnas::runLocal("tc qdisc del dev qvnas0 root 2>/dev/null");
    // What the helper keeps in data/ stays across the retry.
    ASSERT_EQ(simnas::exec("printf kept > " + qv::shellQuote(kRoot + "/data/keep")).status, 0);
    c.mend(*this);
    const long long arrived = std::max(0LL, sizeOnNas(kImageOnNas));
    simnas::docker({"clear-calls"});
    const std::int64_t streamedBefore = work_->streamed.load();

    const json second = attempt(c.automatic);
    ASSERT_TRUE(second.value("ready", false)) << second.dump();
    ASSERT_TRUE(second.contains("connection"));
    EXPECT_EQ(second.at("connection").at("project"), kRoot);
    // The new access key is the one on the NAS and in the running container.
    EXPECT_EQ(json::parse(onNas("cat " + qv::shellQuote(kRoot + "/Quorvia-Verbindung.json")),
                          nullptr, false),
              second.at("connection"));
    EXPECT_NE(onNas("cat " + kContainer + "/env")
                  .find("QV_TOKEN=" + second.at("connection").at("token").get<std::string>()),
              std::string::npos);
    EXPECT_EQ(onNas("cat " + kContainer + "/state"), "running");
    EXPECT_FALSE(existsOnNas(kMark));
    EXPECT_EQ(onNas("cat " + qv::shellQuote(kRoot + "/data/keep")), "kept");
    const auto& image = app_->images->records.front();
    EXPECT_EQ(onNas("sha256sum " + qv::shellQuote(kImageOnNas) + " | cut -c1-64"),
              image.SHA256 + "\n");
    EXPECT_EQ(onNas("cat " + kContainer + "/image"), image.ImageID);
    // Only the attempt's own container went, and only when there was one.
    for (const auto& line : dockerCalls("rm")) {
        EXPECT_EQ(line, "'rm' '-f' 'quorvia-helper'");
    }
    EXPECT_LE(dockerCalls("rm").size(), 1u);
    // Nothing outside the assistant's own unfinished work changed.
    expectUnchanged(before, snapshot(true));

    const std::int64_t sent = work_->streamed.load() - streamedBefore;
    RecordProperty("retry_bytes_sent", std::to_string(sent));
    RecordProperty("bytes_there_before_retry", std::to_string(arrived));
    std::printf("[ retry    ] %s: %lld of %lld bytes had arrived, the retry sent %lld\n", c.name,
                arrived, static_cast<long long>(image.Bytes), static_cast<long long>(sent));
    if (c.resumeBytes) {
        EXPECT_LE(sent, image.Bytes - arrived + kReadBuffer);
    }
}

const retryCase kRetryCases[] = {
    {"load_refused_once",
     [](NasRetry& t) {
         t.serveImage();
         t.knob("fail-load", "write /var/lib/docker/tmp: no space left on device");
     },
     {},
     kImportFailed,
     [](NasRetry&) { (void)onNas("rm -f " + kKnobs + "fail-load"); }},
    {"start_refused_once",
     [](NasRetry& t) {
         t.serveImage();
         t.knob("port-taken-9487");
     },
     {},
     kStartPort,
     [](NasRetry&) { (void)onNas("rm -f " + kKnobs + "port-taken-9487"); }},
    {"scan_trigger_refused_once",
     [](NasRetry& t) {
         t.serveImage();
         t.knob("helper-scan-refused");
     },
     {},
     kScanRefused,
     [](NasRetry&) { (void)onNas("rm -f " + kKnobs + "helper-scan-refused"); },
     true},
    {"cut_mid_transfer",
     [](NasRetry& t) {
         t.serveLargeImage();
         t.slowLink();
     },
     [](NasRetry& t) { t.cutMidTransfer(); }, qv::kLinkLostText, [](NasRetry&) {}, false, true},
    {"partial_file_damaged_near_its_start",
     [](NasRetry& t) {
         t.serveLargeImage();
         t.slowLink();
     },
     [](NasRetry& t) { t.cutMidTransfer(); }, qv::kLinkLostText,
     [](NasRetry&) {
         ASSERT_EQ(simnas::exec("printf XXXXXXXX | dd of=" + qv::shellQuote(kImageOnNas) +
                                " bs=1 seek=100 conv=notrunc 2>/dev/null")
                       .status,
                   0);
     }},
    {"users_own_folder",
     [](NasRetry& t) {
         t.serveImage();
         t.mkRoot("printf notes > " + qv::shellQuote(kRoot + "/notes.txt"));
     },
     {},
     kAlreadyInstalled,
     {}},
    {"complete_installation",
     [](NasRetry& t) {
         t.serveImage();
         const json done = t.attempt(false);
         ASSERT_TRUE(done.value("ready", false)) << done.dump();
     },
     {},
     kAlreadyInstalled,
     {}},
    {"mark_owned_by_another_user",
     [](NasRetry& t) {
         t.serveImage();
         t.mkRoot("printf %s " + qv::shellQuote(qv::unfinishedMarkContent("x")) + " > " +
                  qv::shellQuote(kMark) + " && chown 1234:1234 " + qv::shellQuote(kMark));
     },
     {},
     kAlreadyInstalled,
     {}},
    {"mark_is_a_link",
     [](NasRetry& t) {
         t.serveImage();
         t.mkRoot("printf %s " + qv::shellQuote(qv::unfinishedMarkContent("x")) +
                  " > /volume1/mark && ln -s /volume1/mark " + qv::shellQuote(kMark));
     },
     {},
     kAlreadyInstalled,
     {}},
};

INSTANTIATE_TEST_SUITE_P(Cases, NasRetry, testing::ValuesIn(kRetryCases),
                         [](const testing::TestParamInfo<retryCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
