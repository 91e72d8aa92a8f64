// The installation run's test bed: a scripted NAS on which every step succeeds, the plans and
// selections the run and survey tests share, and the prebuilt path's local image.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/hex.hpp"
#include "core/settings.hpp"
#include "core/shell.hpp"
#include "inspection/folder_access.hpp"
#include "inspection/install_location.hpp"
#include "inspection/port_check.hpp"
#include "install/clean_failure.hpp"
#include "install/install_lock.hpp"
#include "install/install_run.hpp"
#include "install/readiness.hpp"
#include "install/survey.hpp"
#include "nas/file_cli.hpp"
#include "nas/folder_cli.hpp"
#include "nas/image_file_cli.hpp"
#include "nas/path_cli.hpp"
#include "support/docker_archive.hpp"
#include "support/fake_remote.hpp"
#include "support/plan.hpp"
#include "support/reports.hpp"
#include "tar_util.hpp"

using namespace std::chrono_literals;

inline const std::string kDocker = "/usr/local/bin/docker";
// The run's docker client, for the rules of docker commands.
inline const qv::dockerCli kDockerCli(kDocker);
inline const std::string kRoot = "/volume1/docker/quorvia-helper";
inline const std::string kToken = std::string(64, 'c');

inline const std::string kNotReady =
    "Der Container läuft, aber der Helper ist noch nicht bereit. Bitte den Status in der "
    "NAS-Container-App prüfen; die Installation wird nicht als erfolgreich angezeigt.";
inline const std::string kGenericBuild =
    "Der Helper konnte nicht gebaut werden. Bitte Internetverbindung und freien Speicher auf dem "
    "NAS prüfen. Die Dateien bleiben erhalten. Das Protokoll liegt als installation.log im "
    "Helper-Installationsordner.";
inline const std::string kDnsBuild =
    "Der Docker-Build konnte den Paketserver nicht per DNS auflösen. Bitte die DNS- und "
    "Internetverbindung der Docker-Build-Umgebung prüfen. Die Dateien bleiben erhalten; Details "
    "stehen in installation.log.";
inline const std::string kReachBuild =
    "Der Docker-Build kann den Paketserver nicht erreichen. Bitte den Internetzugang der "
    "Docker-Build-Umgebung prüfen. Die Dateien bleiben erhalten; Details stehen in "
    "installation.log.";

// The helper's version, as the build has it.
inline const std::string kHelper(qv::settings::helperVersion);
inline const std::string kReadyAnswer = "{\"ready\":true,\"version\":\"" + kHelper + "\"}\n";

inline qv::selection choice(bool automatic = true) {
    qv::selection s;
    s.Movies = "/volume1/Filme";  // the older single-folder form
    s.SeriesFolders = {"/volume1/Serien"};
    s.Port = 9487;
    s.Automatic = automatic;
    return s;
}

inline qv::installPlan plan(qv::selection sel = choice(), const std::string& platform = "ugreen",
                            std::shared_ptr<qv::imageBundle> images = nullptr) {
    return makePlan(std::move(sel),
                    {.platform = platform, .images = std::move(images), .token = kToken});
}

// The fake as the signed-in NAS of the make, with the run's docker client.
inline qv::connectedNas connected(FakeRemote& nas, const std::string& platform = "ugreen") {
    return connectedTo(nas, platformFor(platform), kDocker);
}

inline std::string payload() {
    return tartest::payload({{.name = "Dockerfile", .data = "FROM node:24\n"},
                             {.name = "package.json", .data = "{}\n"}});
}

// The kernel's TCP tables of a NAS whose web server listens on 8080 (0x1F90) over IPv4 and IPv6,
// with a connection to the helper port's number from elsewhere.
inline const std::string kListeningTables =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n"
    "   0: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
    "2211 1 0000000000000000 100 0 0 10 0\n"
    "   1: 0200A8C0:C350 0A00A8C0:250F 01 00000000:00000000 00:00000000 00000000  1026        0 "
    "3344 1 0000000000000000 20 4 30 10 -1\n"
    "  sl  local_address                         remote_address                        st "
    "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000000000000:1F90 00000000000000000000000000000000:0000 0A "
    "00000000:00000000 00:00000000 00000000     0        0 2212 1 0000000000000000 100 0 0 10 "
    "0\n";

// The readiness wait's health probe.
inline std::string healthProbe() {
    return kDockerCli.execWithInput("quorvia-helper",
                                    {"node", "-e", std::string(qv::kHealthProbeScript)});
}

// A NAS on which every step succeeds.
inline void healthyNas(FakeRemote& nas) {
    nas.on(qv::pathCli::readableFolderRealPaths("/volume1/Filme", "/volume1/Filme"),
           ok("/volume1/Filme\n/volume1/Filme\n"));
    nas.on(qv::pathCli::readableFolderRealPaths("/volume1/Serien", "/volume1/Serien"),
           ok("/volume1/Serien\n/volume1/Serien\n"));
    nas.on(qv::folderCli::modeAndOwner("/volume1/Filme"),
           ok("drwxr-xr-x 4 1026 100 4096 Jan  3 10:00 /volume1/Filme/.\n"));
    nas.on(qv::folderCli::modeAndOwner("/volume1/Serien"),
           ok("drwx------ 9 0 0 4096 Jan  3 10:00 /volume1/Serien/.\n"));
    // The installation lock: no other run holds it, and this run takes it.
    nas.on(qv::lockCli::take(qv::kInstallLockPath), ok("taken"));
    nas.on(qv::lockCli::check(qv::kInstallLockPath), ok(""));
    nas.on(qv::lockCli::release(qv::kInstallLockPath), ok(""));
    // The real path of the install root's nearest existing ancestor, and the root-only test of
    // the folders on its way.
    nas.on(qv::pathCli::nearestExistingRealPath("/volume1/docker"), ok("/volume1\n"));
    nas.on(qv::folderCli::rootOnlyChainAtNearest("/volume1/docker"), ok("root-only"));
    nas.on(kDockerCli.containers(), ok("nextcloud 0.0.0.0:8080->80/tcp\n"));
    nas.on(std::string(qv::kListeningProbe), ok(kListeningTables));
    nas.on(std::string(qv::kRenderProbeCommand), ok(""));
    // The install root made and the package unpacked into it.
    nas.on(qv::fileCli::ownerOnly(qv::folderCli::makeRootOnlyFolders("/volume1/docker")), ok(""));
    nas.on(kDockerCli.build({"--progress", "plain"}), ok(""));
    nas.on(qv::commandArgs(kDockerCli.runArgv({"-d", "--name", "quorvia-helper"})),
           ok("0123abcd\n"));
    nas.on(healthProbe(), ok(kReadyAnswer));
    nas.on(kDockerCli.exec("quorvia-helper", {"node", "-e", std::string(qv::kFolderListScript)}),
           ok("listed\n"));
    nas.on("subtitles/scan", ok(""));
    // No mark: an existing install root is nobody's unfinished one.
    nas.on(qv::fileCli::contentWhen(qv::ownUnfinishedRootTest(kRoot), "mark",
                                    qv::unfinishedMarkPath(kRoot)),
           ok(""));
    nas.on(qv::fileCli::remove(qv::unfinishedMarkPath(kRoot)), ok(""));
}

// A NAS where the last attempt stopped after it made the install root: the root carries this
// installer's mark and the attempt's container (with its label) holds the helper port.
inline void unfinishedNas(FakeRemote& nas) {
    healthyNas(nas);
    nas.first(kDockerCli.containers(), ok("existsquorvia-helper 0.0.0.0:9487->9487/tcp\n"));
    nas.first(qv::fileCli::contentWhen(qv::ownUnfinishedRootTest(kRoot), "mark",
                                       qv::unfinishedMarkPath(kRoot)),
              ok("mark\n" + qv::unfinishedMarkContent("quorvia-helper:0.8.8-installer2")));
    nas.first(kDockerCli.containerLabels(qv::settings::installerLabel),
              ok("quorvia-helper " + std::string(qv::settings::version) + "\n"));
    nas.first(qv::fileCli::ownerOnly(qv::ownUnfinishedRootTest(kRoot)), ok(""));
    nas.first(kDockerCli.removeContainer("quorvia-helper"), ok("quorvia-helper\n"));
}

inline qv::installTimings quick() {
    qv::installTimings t;
    t.readyWait = 300ms;
    t.probeAttempt = 1s;
    t.probePause = 10ms;
    t.logTail = 1s;
    return t;
}

inline qv::Status runBuild(FakeRemote& nas, Reports& reports, qv::selection sel = choice(),
                           qv::installTimings timings = quick(), qv::Context ctx = {}) {
    return qv::installUsingImage(ctx, connected(nas), plan(std::move(sel)), payload(), reports.fn(),
                                 timings);
}

inline std::string failure(const qv::Status& st) {
    return st ? "" : qv::cleanFailure(st.error());
}

inline bool ran(const FakeRemote& nas, const std::string& text) {
    for (const auto& c : nas.commands())
        if (c.find(text) != std::string::npos)
            return true;
    return false;
}

// True when a command other than those of the installation lock removed anything on the NAS.
inline bool removedAnything(const FakeRemote& nas) {
    for (const auto& c : nas.commands()) {
        if (c != qv::lockCli::take(qv::kInstallLockPath) &&
            c != qv::lockCli::release(qv::kInstallLockPath) && c.find("rm ") != std::string::npos)
            return true;
    }
    return false;
}

// The prebuilt path with a local image file and the image transfer of the images area.
class PrebuiltRun : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ =
            std::filesystem::temp_directory_path() / ("qv-install-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        archive_ = qvtest::makeDockerArchive({.gzip = false, .padding = 94000});
        image_ = archive_.bytes;
        std::ofstream(dir_ / "helper-amd64.tar.gz", std::ios::binary) << image_;
        qv::imageRecord r;
        r.Architecture = "amd64";
        r.File = "helper-amd64.tar.gz";
        r.SHA256 = qv::sha256Hex(image_);
        r.Bytes = static_cast<std::int64_t>(image_.size());
        r.ImageID = archive_.imageID;
        bundle_ = std::make_shared<qv::imageBundle>();
        bundle_->root = dir_.string();
        bundle_->records = {r};
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    void prebuiltNas(FakeRemote& nas, bool renderDevice) {
        nas.on("uname -m", ok("x86_64\n"));
        nas.first(std::string(qv::kRenderProbeCommand),
                  ok(renderDevice ? "/dev/dri/renderD128" : ""));
        nas.on("cat > ", ok(""));
        nas.on(qv::imageFileCli::checkedImport(kDockerCli, kRoot + "/helper-image.tar.gz",
                                               bundle_->records.front().SHA256,
                                               kRoot + "/installation.log"),
               [this](const qv::Context&, const std::string&) {
                   loaded_ = true;
                   return ok("");
               });
        // Docker holds the image once it is loaded (or from the start, with heldBefore_).
        nas.on(kDockerCli.storageStatus(), [this](const qv::Context&, const std::string&) {
            return loaded_ || heldBefore_ ? ok(qvtest::dockerAnswer(archive_, containerdStore_))
                                          : failed("[]\n", 1);
        });
        healthyNas(nas);
    }

    std::filesystem::path dir_;
    qvtest::dockerArchive archive_;
    bool containerdStore_ = false;
    bool loaded_ = false, heldBefore_ = false;
    std::string image_;
    std::shared_ptr<qv::imageBundle> bundle_;
};
