// The installation run against the simulated NAS over real SSH, with the docker stand-in and the
// helper service running inside the NAS: what each path leaves on the NAS, the exact docker
// calls, and the failure rows with what stays behind.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/embedded.hpp"
#include "core/settings.hpp"
#include "core/shell.hpp"
#include "images/download.hpp"
#include "images/image_keeper.hpp"
#include "images/verified_image.hpp"
#include "inspection/discover.hpp"
#include "inspection/free_space.hpp"
#include "inspection/install_location.hpp"
#include "install/clean_failure.hpp"
#include "install/config_files.hpp"
#include "install/container_args.hpp"
#include "install/install_lock.hpp"
#include "install/install_run.hpp"
#include "nas/dial.hpp"
#include "nas/docker/standin.hpp"
#include "nas/simnas.hpp"
#include "support/built_bundle.hpp"
#include "support/image_files.hpp"
#include "support/plan.hpp"
#include "support/reports.hpp"
#include "support/sign_in.hpp"

using namespace std::chrono_literals;

namespace {

// Spelled out here instead of taken from the program's own constants, so a change to the sentence
// shows up as a failing test.
const std::string kNotReady =
    "Der Container läuft, aber der Helper ist noch nicht bereit. Bitte den Status in der "
    "NAS-Container-App prüfen; die Installation wird nicht als erfolgreich angezeigt.";
// The same tag has to appear in the expected build call and as the image in the expected run call;
// a new version or build number has to be entered here too.
const std::string kBuildTag = "quorvia-helper:0.8.8-installer2";

// Returns the raw output and drops the exit status. A trailing newline stays in place, which is
// why some expectations end in \n and others, for files written without one, do not.
std::string onNas(const std::string& command) {
    return simnas::exec(command).output;
}

// -e follows links, so a dangling link counts as not existing.
bool existsOnNas(const std::string& path) {
    return simnas::exec("[ -e " + qv::shellQuote(path) + " ]").status == 0;
}

class InstallOnNas : public testing::Test {
  protected:
    // The suites derived from this fixture inherit it, and gtest calls it once for each suite.
    // Each call stores a new folder in the shared knownHosts_, which that suite's teardown removes
    // before the next suite starts.
    static void SetUpTestSuite() {
        simnas::up();
        char dir[] = "/tmp/qv-install-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        knownHosts_ = std::string(dir) + "/known_hosts";
    }
    static void TearDownTestSuite() {
        simnas::stopHelpers();
        std::error_code ec;
        std::filesystem::remove_all(std::filesystem::path(knownHosts_).parent_path(), ec);
    }
    // Helper services run inside the NAS, so they are stopped first and the reset does not happen
    // underneath one that is still working.
    void SetUp() override {
        simnas::stopHelpers();
        simnas::reset();
    }
    // nas_ is null when a test ended before signing in or closed its last round itself. Stopping
    // the helpers here keeps a running one from outliving its test.
    void TearDown() override {
        if (nas_)
            nas_->Close();
        simnas::stopHelpers();
    }

    void prepare(const std::string& layout) {
        simnas::layout(layout);
        simnas::docker({"install"});
    }

    // Each knob is a file named after it, with the value as its content. printf '%s' adds no
    // newline, and an empty value still creates the file, so a knob can work by its mere presence.
    // The name goes into the command unquoted and has to be a plain file name.
    void knob(const std::string& name, const std::string& value = "") {
        (void)simnas::exec("printf '%s' " + qv::shellQuote(value) +
                           " > /var/lib/qvnas/docker/knobs/" + name);
    }

    qv::remote& connect(const std::string& platform) {
        const qv::connectionInput in = simnas::signIn(platform);
        auto dialed = qv::dialNAS(ctx_, in, knownHosts_);
        if (!dialed)
            throw std::runtime_error("sign-in failed: " + dialed.error().message());
        nas_ = *dialed;
        auto docker = qv::discover(ctx_, *nas_);
        if (!docker)
            throw std::runtime_error("discovery failed: " + docker.error().message());
        docker_ = *docker;
        // Discovery has already asked the daemon by now. Clearing the record here means that
        // calls() shows just what the installation itself asked of docker.
        simnas::docker({"clear-calls"});
        return *nas_;
    }

    // The images argument chooses the path under test: a null pointer has the helper built on the
    // NAS, a bundle has its prebuilt image used. Each call signs in anew, so a test that installs
    // twice has to close the earlier connection first.
    qv::Status install(const std::string& platform, qv::selection sel,
                       std::shared_ptr<qv::imageBundle> images, qv::installTimings timings = {}) {
        connect(platform);
        plan_.emplace(makePlan(std::move(sel), {.platform = platform,
                                                .host = simnas::kHost,
                                                .images = std::move(images),
                                                .token = token_}));
        // platform has to be a name that parsePlatform() accepts, because its result is
        // dereferenced directly.
        const qv::connectedNas nas{nas_, *qv::parsePlatform(platform), qv::dockerCli(docker_)};
        return qv::installUsingImage(ctx_, nas, *plan_, qv::embeddedHelperPayload(), reports_.fn(),
                                     timings);
    }

    // The docker run arguments of the last plan as the simulated docker records them (without
    // the client's path), with the install root and render device the run found. The whole
    // list is asserted in the golden table of the container arguments.
    std::string planRun(const std::string& root, const std::string& image, bool device) {
        // Root and render device are stated by the test and not read from the run, so a wrong
        // finding of the run shows up as a difference between the two run calls.
        const qv::surveyFindings found{.installRoot = root,
                                       .renderDevice = device ? "/dev/dri/renderD128" : ""};
        std::vector<std::string> args =
            qv::containerStartArgs(qv::dockerCli(docker_), *plan_, found, image);
        // The first element is the docker client's path, which the recorded calls do not contain.
        // Without it the list begins with run, as the record does.
        args.erase(args.begin());
        return qv::commandArgs(args);
    }

    // Port 9487 is the one that the knob port-taken-9487 and the port cases refer to. automatic
    // decides whether the run also starts the subtitle analysis once the helper is ready; most
    // cases that do not need it pass false.
    static qv::selection choice(std::vector<std::string> movies, std::vector<std::string> series,
                                bool automatic = true) {
        qv::selection s;
        s.Port = 9487;
        s.Automatic = automatic;
        s.MovieFolders = std::move(movies);
        s.SeriesFolders = std::move(series);
        return s;
    }

    std::vector<std::string> calls() {
        std::vector<std::string> out;
        std::istringstream in(simnas::docker({"calls"}));
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }
    // Returns the first docker run call, or an empty string if there was none. Failure cases
    // compare with "" to show that no container was started.
    std::string runCall() {
        for (const auto& c : calls())
            if (c.starts_with("'run' "))
                return c;
        return {};
    }

    // The installed files, the connection file equal to the reported pairing record.
    void expectInstalled(const std::string& root) {
        // A run that succeeds must have reported a pairing record. It is asserted first because
        // the checks after it dereference it.
        auto reported = reports_.connection();
        ASSERT_TRUE(reported.has_value());
        EXPECT_EQ(reported->Project, root);
        EXPECT_EQ(reported->Token, token_);
        EXPECT_EQ(onNas("cat " + qv::shellQuote(root + "/Quorvia-Verbindung.json")),
                  qv::connectionFile(*reported));
        // stat prints mode, owner and modification time for both files. The two files holding the
        // token have to be readable by root alone and carry the time 0 instead of the moment of
        // the installation.
        EXPECT_EQ(onNas("stat -c '%a %u %Y' " + qv::shellQuote(root + "/Quorvia-Verbindung.json") +
                        " " + qv::shellQuote(root + "/helper.env")),
                  "600 0 0\n600 0 0\n");
        EXPECT_EQ(
            onNas("stat -c '%a' " + qv::shellQuote(root) + " " + qv::shellQuote(root + "/data")),
            "700\n700\n");
        for (const char* f : {"Dockerfile", "package.json", "src/server.js", "docker-compose.yaml",
                              "image-manifest.json"})
            EXPECT_TRUE(existsOnNas(root + "/" + f)) << f;
    }

    // Builds the key=value form that docker build expects after --label.
    std::string label() {
        return std::string(qv::settings::installerLabel) + "=" + std::string(qv::settings::version);
    }

    // A fresh NAS for the next round of a test: the connection closed, no reports, no helper.
    void again() {
        if (nas_)
            nas_->Close();
        nas_.reset();
        reports_.list.clear();
        simnas::stopHelpers();
        simnas::reset();
    }

    // A df of the NAS's own that runs the given shell text (the NAS's PATH finds
    // /usr/local/bin first; a reset takes it away again).
    void dfStandIn(const std::string& body) {
        (void)simnas::exec("printf '#!/bin/sh\\n%s\\n' " + qv::shellQuote(body) +
                           " > /usr/local/bin/df && chmod 0755 /usr/local/bin/df");
    }

    // Rounds made with again() keep this context, so the 300 seconds cover all rounds of a test
    // together.
    qv::Context ctx_ = qv::Context::withTimeout(qv::Context(), 300s);
    qv::RemotePtr nas_;
    std::string docker_;
    // A fixed token, so that the files on the NAS can be compared with the reported record
    // character by character.
    std::string token_ = std::string(64, 'e');
    // Empty until install() fills it; a later install() replaces it, so planRun() refers to the
    // latest run.
    std::optional<qv::installPlan> plan_;
    Reports reports_;
    static inline std::string knownHosts_;
};

TEST_F(InstallOnNas, BuildPathOnUgreen) {
    prepare("ugreen");
    const qv::Status st =
        install("ugreen", choice({"/volume1/Filme"}, {"/volume2/Serien"}), nullptr);
    ASSERT_TRUE(st) << st.error().message();
    const std::string root = "/volume1/docker/quorvia-helper";
    expectInstalled(root);
    std::string build;
    for (const auto& c : calls())
        if (c.starts_with("'build' "))
            build = c;
    // No mirror pin: this build names no mirror host.
    EXPECT_EQ(build, qv::commandArgs({"build", "--progress", "plain", "--label", label(), "-t",
                                      kBuildTag, root}));
    // On the build path the container is started from the tag just built, whereas the prebuilt
    // path starts it from the image ID.
    EXPECT_EQ(runCall(), planRun(root, kBuildTag, false));
    EXPECT_EQ(runCall().find("--device"), std::string::npos);
    EXPECT_NE(onNas("cat " + root + "/installation.log").find("naming to"), std::string::npos);
    // The scan ran against the running helper, which saw the series folder below /media.
    EXPECT_TRUE(existsOnNas(root + "/data/subtitle-scan.json"));
}

TEST_F(InstallOnNas, PrebuiltFromTheImageFolderWithAndWithoutRenderDevice) {
    for (const bool device : {false, true}) {
        SCOPED_TRACE(device ? "with render device" : "without render device");
        // Both rounds happen inside one test, so the loop does the resetting that SetUp() does
        // between tests; the device node of one round must not reach another.
        simnas::stopHelpers();
        simnas::reset();
        prepare("ugreen");
        if (device)
            (void)simnas::exec("mknod /dev/dri/renderD128 c 226 128");
        auto bundle = builtBundle();
        const std::string image = bundle->records.front().ImageID;
        const qv::Status st = install("ugreen", choice({"/volume1/Filme"}, {}, false), bundle);
        ASSERT_TRUE(st) << st.error().message();
        const std::string root = "/volume1/docker/quorvia-helper";
        expectInstalled(root);
        EXPECT_EQ(runCall(), planRun(root, image, device));
        // Comparing the result of the search with device covers both rounds in one line: the
        // option has to be there with the render device and absent without it.
        EXPECT_EQ(runCall().find("'--device' '/dev/dri/renderD128:/dev/dri/renderD128:rwm'") !=
                      std::string::npos,
                  device);
        for (const auto& c : calls())
            EXPECT_FALSE(c.starts_with("'build'"));
        const std::string compose = onNas("cat " + root + "/docker-compose.yaml");
        // The compose file has to describe the container that was really started: the image by its
        // ID instead of a build, and a devices entry only where the run call had one.
        EXPECT_EQ(compose.find("build: ."), std::string::npos);
        EXPECT_NE(compose.find("    image: " + image + "\n"), std::string::npos);
        EXPECT_EQ(compose.find("devices:") != std::string::npos, device);
        EXPECT_TRUE(existsOnNas(root + "/helper-image.tar.gz"));
        EXPECT_EQ(reports_.connection()->RenderDevice, device ? "/dev/dri/renderD128" : "");
        // The reports are emptied with the connection, because otherwise expectInstalled() could
        // find the pairing record of the previous round.
        nas_->Close();
        nas_.reset();
        reports_.list.clear();
    }
}

TEST_F(InstallOnNas, PrebuiltOnSynologyAndQnap) {
    // layout and platform are separate because one make has two layouts here: with and without a
    // Container share. On both the expected root is the real path on the data volume.
    struct Case {
        std::string layout, platform, movies, root;
    };
    const Case cases[] = {
        {"synology", "synology", "/volume1/Filme", "/volume1/docker/quorvia-helper"},
        {"qnap", "qnap", "/share/Multimedia", "/share/CACHEDEV1_DATA/Container/quorvia-helper"},
        {"qnap-nocontainer", "qnap", "/share/Multimedia",
         "/share/CACHEDEV1_DATA/QuorviaHelper/quorvia-helper"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.layout);
        simnas::stopHelpers();
        simnas::reset();
        prepare(c.layout);
        (void)simnas::exec("mknod /dev/dri/renderD128 c 226 128");  // never used off UGREEN
        auto bundle = builtBundle();
        const std::string image = bundle->records.front().ImageID;
        const qv::Status st = install(c.platform, choice({c.movies}, {}), bundle);
        ASSERT_TRUE(st) << st.error().message();
        expectInstalled(c.root);
        // The device node exists in each round, so its absence from the run call comes from the
        // platform and not from a missing device.
        EXPECT_EQ(runCall().find("--device"), std::string::npos);
        EXPECT_EQ(runCall(), planRun(c.root, image, false));
        nas_->Close();
        nas_.reset();
        reports_.list.clear();
    }
}

TEST_F(InstallOnNas, BuildLogClassification) {
    // The three knobs make the build fail with different output. The sentence shown has to follow
    // from that output, the last one being the general answer when neither name resolution nor the
    // connection is to blame.
    struct Case {
        const char* knob;
        std::string message;
    };
    const Case cases[] = {
        {"build-fail-dns",
         "Der Docker-Build konnte den Paketserver nicht per DNS auflösen. Bitte die DNS- und "
         "Internetverbindung der Docker-Build-Umgebung prüfen. Die Dateien bleiben erhalten; "
         "Details stehen in installation.log."},
        {"build-fail-connect",
         "Der Docker-Build kann den Paketserver nicht erreichen. Bitte den Internetzugang der "
         "Docker-Build-Umgebung prüfen. Die Dateien bleiben erhalten; Details stehen in "
         "installation.log."},
        {"build-fail",
         "Der Helper konnte nicht gebaut werden. Bitte Internetverbindung und freien Speicher auf "
         "dem NAS prüfen. Die Dateien bleiben erhalten. Das Protokoll liegt als installation.log "
         "im Helper-Installationsordner."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.knob);
        simnas::stopHelpers();
        simnas::reset();
        prepare("synology");
        knob(c.knob);
        const qv::Status st = install("synology", choice({"/volume1/Filme"}, {}), nullptr);
        ASSERT_FALSE(st);
        EXPECT_EQ(qv::cleanFailure(st.error()), c.message);
        const std::string root = "/volume1/docker/quorvia-helper";
        // A failed build keeps the transferred files, including the connection file, and the log
        // with the error. The empty run call shows that no start was attempted afterwards.
        EXPECT_TRUE(existsOnNas(root + "/Dockerfile"));
        EXPECT_TRUE(existsOnNas(root + "/Quorvia-Verbindung.json"));
        EXPECT_NE(onNas("cat " + root + "/installation.log").find("ERROR"), std::string::npos);
        EXPECT_EQ(runCall(), "");
        nas_->Close();
        nas_.reset();
    }
}

TEST_F(InstallOnNas, HelperThatIsNotReadyInTime) {
    // Cuts the wait for a helper that will never be ready to 8 seconds, with a probe about each
    // second, so that the two rounds end quickly.
    qv::installTimings shortWait;
    shortWait.readyWait = 8s;
    shortWait.probePause = 1s;
    for (const char* k : {"helper-version", "helper-wrong-key"}) {
        SCOPED_TRACE(k);
        simnas::stopHelpers();
        simnas::reset();
        prepare("ugreen");
        // Both knobs get the same value. In either round the container does run, yet a running
        // container alone must not count as a helper that is ready.
        knob(k, "0.9.20");
        const qv::Status st =
            install("ugreen", choice({"/volume1/Filme"}, {}), builtBundle(), shortWait);
        ASSERT_FALSE(st);
        EXPECT_EQ(qv::cleanFailure(st.error()), kNotReady);
        // The container keeps running; nothing was taken down.
        EXPECT_EQ(onNas("cat /var/lib/qvnas/docker/containers/quorvia-helper/state"), "running");
        EXPECT_TRUE(existsOnNas("/volume1/docker/quorvia-helper/helper.env"));
        nas_->Close();
        nas_.reset();
    }
}

TEST_F(InstallOnNas, HelperThatStartsSlowlyIsAccepted) {
    prepare("ugreen");
    // The helper stays unready for 3 seconds while the pause between probes is 1 second, so the
    // first probe is bound to fail. readyWait keeps its default and leaves time for a later one.
    knob("helper-not-ready-seconds", "3");
    qv::installTimings t;
    t.probePause = 1s;
    const qv::Status st =
        install("ugreen", choice({"/volume1/Filme"}, {}, false), builtBundle(), t);
    ASSERT_TRUE(st) << st.error().message();
    // Counts the docker exec calls that run node inside the container. At least two mean that the
    // run asked again after an unready answer instead of giving up or skipping the check.
    std::size_t probes = 0;
    for (const auto& c : calls())
        probes += c.starts_with("'exec' '-i' 'quorvia-helper' 'node'");
    EXPECT_GE(probes, 2u);
}

TEST_F(InstallOnNas, ScanRefusedLeavesTheReadyHelper) {
    prepare("ugreen");
    knob("helper-scan-refused");
    const qv::Status st = install("ugreen", choice({"/volume1/Filme"}, {}, true), builtBundle());
    ASSERT_FALSE(st);
    EXPECT_EQ(qv::cleanFailure(st.error()),
              "Helper installiert und erreichbar. Die automatische Untertitelanalyse konnte noch "
              "nicht gestartet werden; bitte im Helper-Statusbildschirm erneut starten.");
    // The helper is up, but the run as a whole failed, so no pairing record may have been
    // reported.
    EXPECT_FALSE(reports_.connection().has_value());
    EXPECT_EQ(onNas("cat /var/lib/qvnas/docker/containers/quorvia-helper/state"), "running");
}

TEST_F(InstallOnNas, TakenPortStopsTheStart) {
    prepare("ugreen");
    knob("port-taken-9487");
    const qv::Status st = install("ugreen", choice({"/volume1/Filme"}, {}), builtBundle());
    ASSERT_FALSE(st);
    EXPECT_EQ(qv::cleanFailure(st.error()),
              "Der Container konnte nicht starten. Bitte prüfen, ob der Verbindungsport bereits "
              "belegt ist. Vorhandene Container und Dateien wurden nicht gelöscht.");
    // Docker creates a container before it binds the port, so a taken port leaves one in the state
    // "created". The run keeps it and the transferred image file, as its message says.
    EXPECT_EQ(onNas("cat /var/lib/qvnas/docker/containers/quorvia-helper/state"), "created");
    EXPECT_TRUE(existsOnNas("/volume1/docker/quorvia-helper/helper-image.tar.gz"));
}

TEST_F(InstallOnNas, FullDiskDuringExtractionKeepsWhatWasCreated) {
    prepare("ugreen");
    (void)simnas::exec("mount -t tmpfs -o size=4k qvnas-full /volume1/docker");
    // A df that promises room, so that the full disk is met by the extraction itself.
    dfStandIn(
        "printf 'Filesystem 1024-blocks Used Available Capacity Mounted on\\n"
        "/dev/md9 999999999 1 999999998 1%% /volume1\\n'");
    const qv::Status st = install("ugreen", choice({"/volume1/Filme"}, {}), builtBundle());
    ASSERT_FALSE(st);
    EXPECT_EQ(qv::cleanFailure(st.error()),
              "Übertragung fehlgeschlagen. Ein angelegter Ordner bleibt zur Prüfung erhalten und "
              "wird nicht automatisch überschrieben.");
    // The data folder had been made before the space ran out. It stays for inspection, and no
    // container may have been started from the incomplete files.
    EXPECT_TRUE(existsOnNas("/volume1/docker/quorvia-helper/data"));
    EXPECT_TRUE(calls().empty() || runCall().empty());
    (void)simnas::exec("umount -l /volume1/docker");
}

TEST_F(InstallOnNas, ExistingInstallRootIsNeverTouched) {
    prepare("ugreen");
    (void)simnas::exec(
        "mkdir -p /volume1/docker/quorvia-helper && echo alt > "
        "/volume1/docker/quorvia-helper/helper.env");
    const qv::Status st = install("ugreen", choice({"/volume1/Filme"}, {}), builtBundle());
    ASSERT_FALSE(st);
    EXPECT_EQ(qv::cleanFailure(st.error()), qv::kAlreadyInstalledMessage);
    // The file still holds the old content, so the refusal came before anything was written into
    // the folder.
    EXPECT_EQ(onNas("cat /volume1/docker/quorvia-helper/helper.env"), "alt\n");
}

// A share that an account without admin rights may change (a family member given write access
// by group without the sticky bit, open to all, or the family member's own folder) is refused on
// every make before anything is written: that account could swap the install root or a folder
// on its way for a link at any later step or start of the helper. On each make's own layout
// only administrators write there: it installs, and afterwards such an account can neither
// move the install root nor put anything in its place.
TEST_F(InstallOnNas, ShareThatOthersMayChangeIsRefusedOnEveryMake) {
    const std::string refusal =
        "Den Ordner für den Helper können auf diesem NAS auch Konten ohne Administratorrechte "
        "verändern; bitte die Schreibrechte der Freigabe auf Administratoren beschränken und die "
        "Installation danach erneut starten.";
    // share is the folder whose rights are at stake, and change is the command that opens it to an
    // account without admin rights. Both have to fit the layout, since the install root is derived
    // from share.
    struct Case {
        std::string layout, platform, movies, share, change;
    };
    // The four changes open the share in different ways: write access for a group, ownership by
    // the plain user, access for everyone, and write access for others but not for the group
    // (0757).
    const Case cases[] = {
        {"ugreen", "ugreen", "/volume1/Filme", "/volume1/docker",
         "chgrp 100 /volume1/docker && chmod 0775 /volume1/docker"},
        {"synology", "synology", "/volume1/Filme", "/volume1/docker",
         "chown qvplain /volume1/docker"},
        {"qnap", "qnap", "/share/Multimedia", "/share/CACHEDEV1_DATA/Container",
         "chmod 0777 /share/CACHEDEV1_DATA/Container"},
        {"qnap-nocontainer", "qnap", "/share/Multimedia", "/share/CACHEDEV1_DATA",
         "chmod 0757 /share/CACHEDEV1_DATA"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.layout);
        // Without a Container share the opened folder is the data volume itself and the root lies
        // one level deeper, in /share/CACHEDEV1_DATA/QuorviaHelper.
        const std::string root =
            c.share +
            (c.layout == "qnap-nocontainer" ? "/QuorviaHelper/quorvia-helper" : "/quorvia-helper");
        for (const bool opened : {true, false}) {
            SCOPED_TRACE(opened ? "share opened to others" : "the make's own layout");
            again();
            prepare(c.layout);
            if (opened) {
                ASSERT_EQ(simnas::exec(c.change).status, 0);
            }
            const qv::Status st = install(c.platform, choice({c.movies}, {}, false), nullptr);
            if (opened) {
                ASSERT_FALSE(st);
                EXPECT_EQ(qv::cleanFailure(st.error()), refusal);
                EXPECT_FALSE(existsOnNas(root));
                // connect() cleared the record after discovery, so an empty list means that the
                // run was refused before its first docker call.
                EXPECT_TRUE(calls().empty()) << "Docker was not asked for anything";
                continue;
            }
            ASSERT_TRUE(st) << st.error().message();
            expectInstalled(root);
            // Prefix for running a command inside the NAS as the account without admin rights; the
            // attempts that follow would prove nothing if they ran as root.
            const std::string asFamily = "runuser -u " + std::string(simnas::kPlainUser) + " -- ";
            const std::string q = qv::shellQuote(root);
            // Renaming the root or creating a name beside it needs write permission on the folder
            // that holds it. Both commands have to fail, which shows that the account has no such
            // permission there.
            EXPECT_NE(simnas::exec(asFamily + "mv " + q + " " + q + ".weg").status, 0);
            EXPECT_NE(simnas::exec(asFamily + "ln -s /tmp " + q + ".neu").status, 0);
            EXPECT_TRUE(existsOnNas(root + "/helper.env"));
        }
    }
}

// One installation at a time on a NAS: while another assistant's run holds the NAS's lock over
// its own SSH connection, a second run is refused before it writes anything; once that
// connection is gone (its assistant killed), the lock no longer holds and the next run installs
// and gives the lock back at its end.
TEST_F(InstallOnNas, SecondInstallationWhileOneRunsIsRefusedAtOnce) {
    prepare("ugreen");
    const std::string root = "/volume1/docker/quorvia-helper";
    // A second connection with its own lifetime stands for the other assistant. It must stay open
    // during the first install(), since the lock holds for as long as this connection does.
    auto other = qv::dialNAS(ctx_, simnas::signIn("ugreen"), knownHosts_);
    ASSERT_TRUE(other) << other.error().message();
    ASSERT_TRUE(qv::takeInstallLock(ctx_, **other));

    const qv::Status st = install("ugreen", choice({"/volume1/Filme"}, {}, false), nullptr);
    ASSERT_FALSE(st);
    EXPECT_EQ(qv::cleanFailure(st.error()),
              "Auf diesem NAS läuft bereits eine Installation; bitte warten, bis sie beendet ist, "
              "und die Einrichtung danach erneut starten.");
    EXPECT_FALSE(existsOnNas(root));

    (*other)->Close();
    // sshd's process of that connection ends soon after the connection.
    const std::string held = qv::lockCli::check(qv::kInstallLockPath);
    // Asks up to 100 times, 100 ms apart, until the lock no longer reads as busy. Running out of
    // tries is not asserted here; the installation after it would then be refused and fail the
    // test.
    for (int i = 0; i < 100 && onNas(held) == "busy"; ++i)
        std::this_thread::sleep_for(100ms);
    nas_->Close();
    nas_.reset();
    reports_.list.clear();
    // Inside this test the name hides the fixture's again(). The NAS is not reset between the two
    // attempts, so the second one meets whatever the closed connection left at the lock's path.
    const qv::Status again = install("ugreen", choice({"/volume1/Filme"}, {}, false), nullptr);
    ASSERT_TRUE(again) << again.error().message();
    expectInstalled(root);
    // -L looks at the link itself and not at its target, so a lock link that leads nowhere would
    // still be noticed.
    EXPECT_NE(simnas::exec("[ -L " + std::string(qv::kInstallLockPath) + " ]").status, 0)
        << "the lock was given back";
}

// NAS situations beyond the plain installation, each run under bash, dash and BusyBox ash as the
// login shell: a kernel without CFS, start refusals told apart, and the free space check.
class InstallOnNasSituations : public InstallOnNas {
  protected:
    // Holds for the ugreen layout with films on volume1, which the cases built on this class use.
    const std::string root_ = "/volume1/docker/quorvia-helper";
    const std::string containerDir_ = "/var/lib/qvnas/docker/containers/quorvia-helper";

    // Gives the run calls in the order they were made. runCall() would hide a second start, which
    // is just what the case without CFS has to look at.
    std::vector<std::string> runCalls() {
        std::vector<std::string> out;
        for (const auto& c : calls())
            if (c.starts_with("'run' "))
                out.push_back(c);
        return out;
    }
    // Include the closing quote in the prefix, as in "'load'", so that it matches the whole
    // subcommand and not a longer word.
    bool anyCall(const std::string& prefix) {
        for (const auto& c : calls())
            if (c.starts_with(prefix))
                return true;
        return false;
    }
};

// Expected when Docker gives a reason that the run has no sentence of its own for; kPortMessage
// stands for the taken port. The two are asserted together with the presence or absence of
// container-start.log.
const std::string kLogMessage =
    "Der Container konnte nicht starten. Die Meldung von Docker steht in container-start.log im "
    "Helper-Installationsordner. Vorhandene Container und Dateien wurden nicht gelöscht.";
const std::string kPortMessage =
    "Der Container konnte nicht starten. Bitte prüfen, ob der Verbindungsport bereits belegt "
    "ist. Vorhandene Container und Dateien wurden nicht gelöscht.";

TEST_F(InstallOnNasSituations, KernelWithoutCfsRunsTheHelperWithoutTheCpuLimit) {
    prepare("ugreen");
    simnas::docker({"cpu-cfs", "off"});
    const qv::Status st = install("ugreen", choice({"/volume1/Filme"}, {}, false), builtBundle());
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(reports_.list.back().Phase, "Bereit");
    expectInstalled(root_);

    const auto runs = runCalls();
    // The first start is refused because of the CPU limit and the second goes without it. The size
    // is asserted because the next lines index both calls.
    ASSERT_EQ(runs.size(), 2u);
    const std::string cpus = " '--cpus' '2'";
    ASSERT_NE(runs[0].find(cpus), std::string::npos);
    // Cuts " '--cpus' '2'" out of a copy of the first call and expects the rest as the second one.
    // The leading blank belongs to the cut, or two blanks would remain. Nothing else may differ,
    // so the memory limit stays.
    EXPECT_EQ(runs[1], std::string(runs[0]).erase(runs[0].find(cpus), cpus.size()));
    EXPECT_EQ(onNas("cat " + containerDir_ + "/state"), "running");
    EXPECT_EQ(onNas("cat " + containerDir_ + "/memory"), "2g");
    EXPECT_EQ(onNas("cat " + containerDir_ + "/cpus"), "");

    const std::string compose = onNas("cat " + root_ + "/docker-compose.yaml");
    // The compose file has to match the container that runs, so the CPU limit must be gone from it
    // while init and the memory limit stay.
    EXPECT_EQ(compose.find("cpus"), std::string::npos);
    EXPECT_NE(compose.find("\n    init: true\n    mem_limit: 2g\n"), std::string::npos);
    EXPECT_EQ(onNas("stat -c '%a %s' " + root_ + "/docker-compose.yaml"),
              "600 " + std::to_string(compose.size()) + "\n");
    // A refusal that the run overcame by itself must not leave a log of a failed start.
    EXPECT_FALSE(existsOnNas(root_ + "/container-start.log"));
}

TEST_F(InstallOnNasSituations, StartRefusalsToldApart) {
    const std::string mount =
        "docker: Error response from daemon: invalid mount config for type \"bind\": bind "
        "source path does not exist: /volume1/Filme";
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string message;
        std::string log;  // Docker's words in container-start.log; empty: no log
    };
    // The second case meets two refusals in a row: the start with the CPU limit fails for want of
    // CFS, and the one without it fails on the port. The message has to name the last cause.
    const Case cases[] = {
        {"refused for another reason",
         [&] {
             simnas::docker({"fail", "run", mount});
         },
         kLogMessage, mount + "\n"},
        {"no CFS, then the port is taken",
         [&] {
             simnas::docker({"cpu-cfs", "off"});
             knob("port-taken-9487");
         },
         kPortMessage, ""},
        {"port taken", [&] { knob("port-taken-9487"); }, kPortMessage, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        again();
        prepare("ugreen");
        c.arrange();
        const qv::Status st = install("ugreen", choice({"/volume1/Filme"}, {}), builtBundle());
        ASSERT_FALSE(st);
        EXPECT_EQ(qv::cleanFailure(st.error()), c.message);
        EXPECT_TRUE(existsOnNas(root_ + "/helper-image.tar.gz"));
        // Docker's words are kept only where the message points to them; for a taken port there
        // must be no log at all.
        if (c.log.empty()) {
            EXPECT_FALSE(existsOnNas(root_ + "/container-start.log"));
        } else {
            EXPECT_EQ(onNas("cat " + root_ + "/container-start.log"), c.log);
            EXPECT_EQ(onNas("stat -c '%a %u' " + root_ + "/container-start.log"), "600 0\n");
        }
    }
}

TEST_F(InstallOnNasSituations, NearlyFullVolumeStopsBeforeAnythingIsWritten) {
    auto bundle = builtBundle();
    const std::int64_t image = bundle->records.front().Bytes;
    struct Case {
        const char* what;
        std::string arrange;  // NAS shell commands
        // The needed figure is a lower bound, because the package adds to the image; the free
        // figure is compared exactly.
        std::int64_t leastNeededMB, freeMB;
    };
    // Sizes are whole megabytes, with the need rounded up and the free space down. An image of
    // 3,000,000 bytes needs twice that, and (6,000,000 + 1,048,575) / 1,048,576 gives 6. A 4k
    // volume counts as 0 MB free and a 1m volume as 1.
    const Case cases[] = {
        // The package and the image file with 10 % to spare, 16 MB at least.
        {"install root's volume nearly full",
         "mkdir -p /volume1/docker && mount -t tmpfs -o size=1m qvnas-small /volume1/docker", 16,
         1},
        // About twice the image for Docker's import.
        {"Docker's root nearly full",
         "mkdir -p /volume2/@docker && mount -t tmpfs -o size=4k qvnas-small /volume2/@docker && "
         "printf /volume2/@docker > /var/lib/qvnas/docker/knobs/docker-root-dir",
         (2 * image + 1048575) / 1048576, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        again();
        prepare("ugreen");
        ASSERT_EQ(simnas::exec(c.arrange).status, 0);
        const qv::Status st = install("ugreen", choice({"/volume1/Filme"}, {}), bundle);
        ASSERT_FALSE(st);
        // The figures as values of the sentence, not read back out of its German text.
        const qv::sentence said = st.error().wording();
        ASSERT_EQ(said.Template, qv::kShortOfSpaceTemplate) << st.error().message();
        // Asserted before the indexing below. The order of the values matters too: needed comes
        // first, then free.
        ASSERT_EQ(said.Values.size(), 2u);
        EXPECT_EQ(said.Values[0].name, "needed");
        EXPECT_GE(std::get<std::int64_t>(said.Values[0].value), c.leastNeededMB);
        EXPECT_EQ(said.Values[1].name, "free");
        EXPECT_EQ(std::get<std::int64_t>(said.Values[1].value), c.freeMB);
        EXPECT_EQ(qv::cleanFailure(st.error()), said.text());
        EXPECT_FALSE(existsOnNas(root_));
        EXPECT_FALSE(anyCall("'load'"));
        EXPECT_FALSE(anyCall("'run'"));
        EXPECT_EQ(onNas("find /volume1 /volume2 /var/lib/qvnas -name helper-image.tar.gz"), "");
        (void)simnas::exec(
            "umount -l /volume1/docker 2>/dev/null; umount -l /volume2/@docker "
            "2>/dev/null; true");
    }
}

TEST_F(InstallOnNasSituations, RoomyOrUnmeasurableVolumesInstallAsBefore) {
    struct Case {
        const char* what;
        std::string arrange;  // NAS shell commands before the run
        bool dfStandIn;       // a df that fails or babbles
        std::string df;
    };
    // The check may refuse only on figures it could read. Where df fails, prints something
    // unreadable, or Docker's root does not exist, the installation has to go ahead.
    const Case cases[] = {
        {"roomy volume, Docker's root elsewhere", "true", false, ""},
        {"roomy volume shared with Docker's root",
         "mkdir -p /volume1/@docker && printf /volume1/@docker > "
         "/var/lib/qvnas/docker/knobs/docker-root-dir",
         false, ""},
        {"df fails", "true", true,
         "echo 'df: cannot read table of mounted file systems' >&2; exit 1"},
        {"df prints what cannot be read", "true", true, "echo '1.8T free'"},
        {"Docker's root does not exist",
         "printf /nowhere/docker > /var/lib/qvnas/docker/knobs/docker-root-dir", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        again();
        prepare("ugreen");
        ASSERT_EQ(simnas::exec(c.arrange).status, 0);
        if (c.dfStandIn)
            dfStandIn(c.df);
        const qv::Status st =
            install("ugreen", choice({"/volume1/Filme"}, {}, false), builtBundle());
        ASSERT_TRUE(st) << st.error().message();
        expectInstalled(root_);
        // The run has to ask Docker for its root in each of these cases, even where the
        // measurement itself then yields nothing.
        EXPECT_TRUE(anyCall("'info' '--format' '{{.DockerRootDir}}'"));
        EXPECT_EQ(runCalls().size(), 1u);
        EXPECT_EQ(onNas("cat " + containerDir_ + "/cpus"), "2");
        EXPECT_EQ(onNas("cat " + containerDir_ + "/memory"), "2g");
    }
}

// The shipped configuration: the image fetched from a local HTTPS download host that honours
// Range, and kept by the assistant between the attempts of one run of it.
class InstallDownloading : public InstallOnNasSituations {
  protected:
    // Order matters: the base resets the NAS, the image is copied out of the bundle's folder into
    // the served one, and the server has to be up before its port and certificate file can go into
    // the options. Only then is the bundle pointed at a folder that does not exist, so that the
    // image can come from the keeper's hook alone.
    void SetUp() override {
        InstallOnNasSituations::SetUp();
        bundle_ = builtBundle();
        const qv::imageRecord& record = bundle_->records.front();
        std::filesystem::copy_file(std::filesystem::path(bundle_->root) / record.File,
                                   files_.path() / ("linux-" + record.Architecture + ".tar.gz"));
        bytes_ = record.Bytes;
        server_.emplace(certs_.path().string(), files_.path().string(), "download.quorvia.example");
        options_.download.host = "download.quorvia.example";
        // The connection goes to the local port, while the host name stays the one the server was
        // set up with.
        options_.download.connectTo = "127.0.0.1:" + std::to_string(server_->port());
        options_.download.caFile = server_->caFile();
        options_.download.tempDir = temp_.path().string();
        // The keeper is built from the options as they stand now. A case that changes them, such
        // as the stall time, has to build the keeper again and renew the bundle's hook.
        keeper_.emplace([this](const qv::progress& p) { reports_.fn()(p); }, options_);
        bundle_->root = temp_.path().string() + "/no-image-folder";
        bundle_->prepare = keeper_->hook();
    }
    void TearDown() override {
        // The keeper goes first, while the server it loads from and the reports its callback
        // writes to still exist.
        keeper_.reset();
        InstallOnNasSituations::TearDown();
    }

    // How the download host answers the image's path from now on ("cut 60", "range", ...).
    void serve(const std::string& mode) { qvtest::writeFile(files_ / "mode", mode); }

    // The image requests answered since the last call: (Range asked or "-", bytes sent).
    qvtest::ServedRequests takeRequests() { return qvtest::takeServedRequests(files_.path()); }

    bool sawDownload() {
        const auto phases = reports_.phases();
        return std::find(phases.begin(), phases.end(), "Herunterladen") != phases.end();
    }

    // Plays the user trying again: a new sign-in and empty reports, but the NAS with its files and
    // the keeper with its partial download stay as they are. again(), by contrast, resets the NAS.
    qv::Status attempt() {
        if (nas_)
            nas_->Close();
        nas_.reset();
        reports_.list.clear();
        return install("ugreen", choice({"/volume1/Filme"}, {}), bundle_);
    }

    std::shared_ptr<qv::imageBundle> bundle_;
    std::int64_t bytes_ = 0;
    // Declared before the server and the keeper. Members are destroyed in reverse order, so these
    // folders outlive both of their users.
    qvtest::ScratchDir certs_, files_, temp_;
    std::optional<qvtest::HttpsServer> server_;
    qv::imageKeeperOptions options_;
    std::optional<qv::imageKeeper> keeper_;
};

using Requests = qvtest::ServedRequests;

// A program of the NAS listening on a TCP port until the guard goes.
struct ProgramOnPort {
    std::string pid;
    // Starts the program in the background with its output sent away, so that the command returns
    // at once and prints nothing but the process number. It then waits until the port is really
    // being listened on, because a check made too early would find it free.
    explicit ProgramOnPort(int port) {
        pid = onNas(
            "python3 -c 'import socket,time\ns=socket.socket()\ns.setsockopt(socket.SOL_"
            "SOCKET,socket.SO_REUSEADDR,1)\ns.bind((\"0.0.0.0\"," +
            std::to_string(port) + "))\ns.listen()\ntime.sleep(600)' >/dev/null 2>&1 & echo $!");
        // The number is followed by the newline of echo, which would otherwise end up in the kill
        // command.
        while (!pid.empty() && pid.back() == '\n')
            pid.pop_back();
        // /proc/net/tcp writes ports as four hexadecimal digits: 9487 becomes 250F. The search
        // below also asks for the state 0A, which stands for a listening socket.
        char hex[8];
        std::snprintf(hex, sizeof hex, "%04X", port);
        for (int i = 0; i < 100; ++i) {
            if (!onNas("grep -h ':" + std::string(hex) + " .* 0A ' /proc/net/tcp").empty())
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // A constructor cannot use ASSERT_, so the test is marked as failed here and continues.
        ADD_FAILURE() << "no listener on " << port;
    }
    // Without the kill the program would keep the port for up to its 600 seconds of sleep and
    // disturb later cases.
    ~ProgramOnPort() {
        if (!pid.empty())
            (void)onNas("kill " + pid);
    }
};

// Whatever the NAS and the record alone can refuse is refused before any byte of the image is
// asked for, and nothing is written.
TEST_F(InstallDownloading, EarlyRefusalsAskForNoImage) {
    struct Case {
        const char* what;
        std::string arrange;  // on the NAS
        // The loop starts a program only for a port other than 0, and the guard ends it at the
        // close of the round.
        int program;          // a program's port, or 0
        std::vector<std::string> movies;
    };
    const Case cases[] = {
        {"a program on the helper port", "true", 9487, {"/volume1/Filme"}},
        {"a folder nobody but its owner may read",
         "chown 1026:100 /volume1/Filme && chmod 0700 /volume1/Filme",
         0,
         {"/volume1/Filme"}},
        {"an existing install root",
         "mkdir -p /volume1/docker/quorvia-helper",
         0,
         {"/volume1/Filme"}},
        {"a folder that is not there", "true", 0, {"/volume1/Fehlt"}},
        {"a nearly full volume",
         "mkdir -p /volume1/docker && mount -t tmpfs -o size=1m qvnas-small /volume1/docker",
         0,
         {"/volume1/Filme"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        again();
        prepare("ugreen");
        const std::string before = onNas("find /volume1 /volume2 | sort");
        ASSERT_EQ(simnas::exec(c.arrange).status, 0);
        std::optional<ProgramOnPort> program;
        if (c.program)
            program.emplace(c.program);
        const qv::Status st = install("ugreen", choice(c.movies, {}), bundle_);
        ASSERT_FALSE(st);
        // These refusals must not be mistaken for a failed download, which would also leave the
        // NAS without an image.
        EXPECT_NE(st.error().message(), qv::kDownloadIncomplete);
        EXPECT_EQ(takeRequests(), Requests{});
        EXPECT_FALSE(sawDownload());
        EXPECT_FALSE(anyCall("'load'"));
        // Looks for the image file and not for the root, because one of the cases creates the root
        // itself.
        EXPECT_FALSE(existsOnNas(root_ + "/helper-image.tar.gz"));
        (void)simnas::exec("umount -l /volume1/docker 2>/dev/null; true");
    }
}

// An import refused once leaves the whole, right file on the NAS: the next attempt (a new
// sign-in, the assistant's own copy gone) imports it without downloading a byte.
TEST_F(InstallDownloading, RetryAfterARefusedImportDownloadsNothing) {
    prepare("ugreen");
    knob("fail-load", "Error processing tar file(exit status 1): unexpected EOF");
    ASSERT_FALSE(attempt());
    // "-" means that no Range was asked for: the first attempt fetched the whole image once, and
    // the failure came later, at the import.
    EXPECT_EQ(takeRequests(), (Requests{{"-", bytes_}}));
    ASSERT_TRUE(existsOnNas(root_ + "/helper-image.tar.gz"));

    (void)simnas::exec("rm -f /var/lib/qvnas/docker/knobs/fail-load");
    // Removes the assistant's own copy, so the file left on the NAS is the only source from which
    // the second attempt can do without a download.
    keeper_->drop();
    const qv::Status st = attempt();
    ASSERT_TRUE(st) << st.error().message();
    expectInstalled(root_);
    EXPECT_EQ(takeRequests(), Requests{});
    EXPECT_FALSE(sawDownload());
}

// Docker already holds the image: nothing is downloaded and nothing transferred.
TEST_F(InstallDownloading, ImageDockerHoldsIsNotDownloaded) {
    prepare("ugreen");
    ASSERT_TRUE(attempt());
    EXPECT_EQ(takeRequests(), (Requests{{"-", bytes_}}));
    // The helper and its folder removed by hand; the image stays in Docker (the stand-in finds
    // its files where it keeps those of a built image).
    simnas::stopHelpers();
    std::string key = bundle_->records.front().ImageID;
    std::replace(key.begin(), key.end(), ':', '_');
    const std::string held = "/var/lib/qvnas/docker/built/" + key;
    ASSERT_EQ(simnas::exec("mkdir -p " + held + " && cp -R " + containerDir_ + "/rootfs/app " +
                           held + "/app && rm -rf " + root_ + " " + containerDir_)
                  .status,
              0);
    // With the keeper's copy gone, an attempt without any request can only have used the image
    // that Docker holds.
    keeper_->drop();
    simnas::docker({"clear-calls"});
    const qv::Status st = attempt();
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(takeRequests(), Requests{});
    EXPECT_FALSE(anyCall("'load'"));
    EXPECT_FALSE(existsOnNas(root_ + "/helper-image.tar.gz"));
}

// A download cut part of the way ends the attempt with the download message; the next attempt
// continues it (or, where the answer or the whole proves wrong, fetches it afresh) and the
// helper is installed with the right image.
TEST_F(InstallDownloading, CutDownloadIsContinuedByTheNextAttempt) {
    // Integer arithmetic that has to land on the same byte as the server's cut. For 1001 bytes the
    // cut is at 600, the continuation asks for "bytes=600-" and 401 bytes remain.
    const std::int64_t cut = bytes_ * 60 / 100;
    const std::string rest = "bytes=" + std::to_string(cut) + "-";
    struct Case {
        const char* what;
        std::string first, second;  // the download host's behaviour in each attempt
        Requests firstRequests, secondRequests;
        // Long enough not to matter in the other cases; the stall case sets it to one second so
        // that the waiting stays short.
        std::chrono::seconds stall = std::chrono::seconds(60);
    };
    // The second requests tell the cases apart. A kept part that no longer matches costs two: the
    // rest, then the whole image again once the result proves wrong. A server that ignores Range
    // answers the request for the rest with all bytes.
    const Case cases[] = {
        {"cut at 60 %, the rest asked for",
         "cut 60",
         "range",
         {{"-", cut}},
         {{rest, bytes_ - cut}}},
        {"a kept part that no longer matches",
         "cutchanged 60",
         "range",
         {{"-", cut}},
         {{rest, bytes_ - cut}, {"-", bytes_}}},
        {"a server that ignores Range", "cut 60", "sized", {{"-", cut}}, {{rest, bytes_}}},
        {"nothing for the stall time",
         "stallat 1000",
         "range",
         {{"-", 1000}},
         {{"bytes=1000-", bytes_ - 1000}},
         std::chrono::seconds(1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        again();
        prepare("ugreen");
        keeper_->drop();
        // Set before the keeper is built again, since the keeper takes its stall time from these
        // options. The drop() above has already removed what the previous round had kept.
        options_.download.stall = c.stall;
        keeper_.emplace([this](const qv::progress& p) { reports_.fn()(p); }, options_);
        bundle_->prepare = keeper_->hook();
        (void)takeRequests();

        serve(c.first);
        const qv::Status first = attempt();
        ASSERT_FALSE(first);
        EXPECT_EQ(first.error().message(), qv::kDownloadIncomplete);
        // The download comes before the first write to the NAS, so a cut one leaves no install
        // root that could stand in the way of the next attempt.
        EXPECT_FALSE(existsOnNas(root_));
        EXPECT_EQ(takeRequests(), c.firstRequests);

        serve(c.second);
        const qv::Status second = attempt();
        ASSERT_TRUE(second) << second.error().message();
        expectInstalled(root_);
        EXPECT_EQ(takeRequests(), c.secondRequests);
    }
}

// The download begun at the sign-in, taken over by the installation complete or while it runs.
TEST_F(InstallDownloading, BackgroundDownloadIsTakenOver) {
    struct Case {
        const char* what;
        std::string mode;
        bool awaitComplete;
    };
    const Case cases[] = {
        {"complete", "range", true},
        {"still running", "pace 1000", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        again();
        prepare("ugreen");
        keeper_->drop();
        (void)takeRequests();
        serve(c.mode);
        keeper_->prefetch(bundle_->records.front());
        // Polls for up to 30 seconds (3000 times 10 ms) until the background download has reached
        // the wanted state: finished, or visibly under way. The loop itself does not fail when
        // time runs out; the assertions after it would.
        for (int i = 0; i < 3000; ++i) {
            const qv::sentence d = keeper_->detail();
            if (c.awaitComplete ? d == qv::sentence(qv::kDownloadCompleteDetail)
                                : d.Template == qv::kDownloadProgressTemplate)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const qv::Status st = attempt();
        ASSERT_TRUE(st) << st.error().message();
        expectInstalled(root_);
        // The request may be logged slightly after the last byte has arrived, so this waits up to
        // 3 seconds for the log to appear before reading it.
        for (int i = 0; i < 300 && !std::filesystem::exists(files_.path() / "requests.log"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // One request for the whole image means that the installation joined the download already
        // begun and did not start a second one.
        EXPECT_EQ(takeRequests(), (Requests{{"-", bytes_}}));
        // The download phase is reported only if the installation still had to wait for the image.
        EXPECT_EQ(sawDownload(), !c.awaitComplete);
    }
}

}  // namespace
