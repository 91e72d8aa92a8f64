// Installations through the local API against the simulated NAS's real Docker Engine (Debian's
// dockerd 20.10, simnas engine-up), with the runnable helper image of the release tooling: the
// engine, not our reading of Docker, decides what the assistant sees.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/settings.hpp"
#include "core/shell.hpp"
#include "images/image_bundle.hpp"
#include "inspection/folder_access.hpp"
#include "inspection/install_location.hpp"
#include "inspection/port_check.hpp"
#include "nas/docker/standin.hpp"
#include "nas/simnas.hpp"
#include "support/assistant_api.hpp"
#include "support/built_bundle.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kImageTag = "quorvia-helper:" + std::string(qv::settings::helperVersion);
const std::string kExistingMessage = qv::kAlreadyInstalledMessage;
const std::string kPortTakenMessage = qv::portTakenMessage(10123).text();
const std::string kNotReadyMessage =
    "Der Container läuft, aber der Helper ist noch nicht bereit. Bitte den Status in der "
    "NAS-Container-App prüfen; die Installation wird nicht als erfolgreich angezeigt.";
const std::string kDnsMessage =
    "Der Docker-Build konnte den Paketserver nicht per DNS auflösen. Bitte die DNS- und "
    "Internetverbindung der Docker-Build-Umgebung prüfen. Die Dateien bleiben erhalten; Details "
    "stehen in installation.log.";

std::string onNas(const std::string& command) {
    return simnas::exec(command).output;
}

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The runnable image with its own payload and manifest, loaded as an assistant built with them
// would load them: manifest and payload checks, image folder beside the program.
std::shared_ptr<qv::imageBundle> runnableBundle() {
    const std::string dir = QV_ENGINE_DIR;
    const qv::BundleLoad load = qv::loadImageBundleFrom(
        fileText(dir + "/release/image-manifest.json"),
        fileText(dir + "/release/helper-payload.tar.gz"), true,
        [dir] { return qv::Result<std::string>(dir + "/quorvia-helper-setup"); });
    if (!load.bundle)
        ADD_FAILURE() << "no runnable image bundle: " << (load.error ? load.error->message() : "");
    return load.bundle;
}

// One engine of the simulated NAS: Debian 12's 20.10, trixie's 26.1 or sid's 28.5, with Docker's
// classic image store or containerd's.
struct Engine {
    std::string version;  // 20, 26 or 28
    std::string store;    // classic or containerd
    std::string name() const { return version + " " + store; }
};

// The NAS's engine with the make's docker command; with cli, that client instead of the
// engine's own; without buildx, the engine's client without its buildx plugin.
void engineUp(const std::string& make, const std::string& cli = "", const Engine& engine = {},
              bool buildx = true) {
    std::vector<std::string> args = {make};
    if (!cli.empty())
        args.insert(args.end(), {"--cli", cli});
    if (!engine.version.empty())
        args.insert(args.end(), {"--engine", engine.version, "--store", engine.store});
    if (!buildx)
        args.push_back("--no-buildx");
    std::string line = simnas::quote(simnas::script()) + " engine-up";
    for (const auto& a : args)
        line += " " + simnas::quote(a);
    const simnas::ExecResult r = simnas::runLocal(line);
    if (r.status != 0)
        throw std::runtime_error("simnas engine-up failed: " + r.output);
}

void engineDown() {
    (void)simnas::runLocal(simnas::quote(simnas::script()) + " engine-down");
}

// A docker command on the NAS through the make's own docker command; output and status.
simnas::ExecResult docker(const std::string& args) {
    return simnas::exec("\"$(cat /var/lib/qvnas/engine/client-path)\" " + args);
}

void loadImage(const std::string& file) {
    const simnas::ExecResult r = docker("load --input " + qv::shellQuote(file));
    ASSERT_EQ(r.status, 0) << r.output;
}

// The helper at the NAS's address accepts the pairing record's key (sent in a header file,
// never on a command line).
void expectKeyAccepted(const std::string& key, int port) {
    const std::string header =
        std::string(QV_ENGINE_DIR) + "/key-header." + std::to_string(::getpid());
    {
        std::ofstream out(header);
        out << "Authorization: Bearer " << key << "\n";
    }
    const simnas::ExecResult r = simnas::runLocal(
        "curl -sS -o /dev/null -w '%{http_code}' -m 10 -H @" + qv::shellQuote(header) + " http://" +
        std::string(simnas::kHost) + ":" + std::to_string(port) + "/v1/status");
    std::remove(header.c_str());
    EXPECT_EQ(r.output, "200");
}

// The make's docker command refuses the next "docker run" once, as a daemon refuses a start,
// and notes every call's first word in /var/lib/qvnas/engine/calls.log.
void refuseTheNextStart() {
    const std::string wrapper = R"(#!/bin/sh
echo "$1 " >> /var/lib/qvnas/engine/calls.log
if [ "$1" = run ] && [ ! -e /var/lib/qvnas/engine/refused ]; then
  touch /var/lib/qvnas/engine/refused
  echo 'docker: Error response from daemon: the start was refused.' >&2
  exit 125
fi
exec "$0.real" "$@"
)";
    const simnas::ExecResult r = simnas::exec(
        "rm -f /var/lib/qvnas/engine/refused /var/lib/qvnas/engine/calls.log && "
        "c=$(cat /var/lib/qvnas/engine/client-path) && mv \"$c\" \"$c.real\" && "
        "printf '%s' " +
        qv::shellQuote(wrapper) + " > \"$c\" && chmod 0755 \"$c\"");
    ASSERT_EQ(r.status, 0) << r.output;
}

class EngineApi : public testapi::AssistantApiTest {
  protected:
    void SetUp() override {
        simnas::stopHelpers();
        simnas::reset();  // stops an engine left running, with its containers
        AssistantApiTest::SetUp();
    }

    void TearDown() override {
        AssistantApiTest::TearDown();
        engineDown();
    }

    testapi::Answer install(const json& selection) { return post("/api/install", selection); }

    // Connects and installs; the final status.
    json installOn(const std::string& platform, const json& selection,
                   std::vector<std::string>* phases = nullptr) {
        const testapi::Answer c = connect(platform);
        EXPECT_EQ(c.status, 200) << c.body.dump();
        const testapi::Answer a = install(selection);
        EXPECT_EQ(a.status, 202) << a.body.dump();
        return waitForEnd(phases, 600s);
    }
};

const json kUgreenChoice = {{"movieFolders", {"/volume1/Filme"}},
                            {"seriesFolders", {"/volume2/Serien"}},
                            {"port", 9487},
                            {"automatic", true}};

TEST_F(EngineApi, PrebuiltInstallationOnEachMakeToReady) {
    struct Case {
        std::string make;
        json selection;
        std::string root;    // the install root
        std::string data;    // the engine's data root
        std::string client;  // the docker path that discovery finds
    };
    const Case cases[] = {
        {"ugreen", kUgreenChoice, "/volume1/docker/quorvia-helper", "/volume1/@docker",
         "/usr/local/bin/docker"},
        {"synology",
         {{"movies", "/volume1/Filme"}, {"port", 10123}, {"automatic", false}},
         "/volume1/docker/quorvia-helper",
         "/volume1/@docker",
         "/var/packages/ContainerManager/target/usr/bin/docker"},
        {"qnap",
         {{"movieFolders", {"/share/Multimedia"}},
          {"seriesFolders", {"/share/Serien"}},
          {"port", 9487},
          {"automatic", true}},
         "/share/CACHEDEV1_DATA/Container/quorvia-helper",
         "/share/CACHEDEV1_DATA/Container/container-station-data/lib/docker",
         "/share/CACHEDEV1_DATA/.qpkg/container-station/bin/docker"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.make);
        simnas::reset();
        simnas::layout(c.make);
        engineUp(c.make);
        app_->images = runnableBundle();
        std::vector<std::string> phases;
        const json status = installOn(c.make, c.selection, &phases);
        SCOPED_TRACE("installation.log:\n" + onNas("cat " + c.root + "/installation.log"));
        ASSERT_TRUE(status.value("ready", false)) << status.dump();
        EXPECT_EQ(status.at("connection").at("project"), c.root);
        {
            const qv::sessionView after = app_->view();
            EXPECT_EQ(after.nas.docker.path(), c.client);
        }
        const bool automatic = c.selection.at("automatic");
        EXPECT_EQ(std::find(phases.begin(), phases.end(), "Analyse vorbereiten") != phases.end(),
                  automatic);

        // What the engine itself reports about the helper and where it keeps it.
        EXPECT_EQ(docker("info --format '{{.DockerRootDir}}'").output, c.data + "\n");
        EXPECT_EQ(docker("inspect --format '{{.State.Status}} {{index .Config.Labels \"" +
                         std::string(qv::settings::installerLabel) +
                         "\"}} {{.HostConfig.RestartPolicy.Name}} {{.HostConfig.Init}} "
                         "{{.HostConfig.NanoCpus}} {{.HostConfig.Memory}}' quorvia-helper")
                      .output,
                  "running " + std::string(qv::settings::version) +
                      " unless-stopped true 2000000000 2147483648\n");
        // The published port answers on the NAS's address, from this machine.
        const int port = c.selection.at("port");
        const simnas::ExecResult health =
            simnas::runLocal("curl -sS -m 10 http://" + std::string(simnas::kHost) + ":" +
                             std::to_string(port) + "/health");
        EXPECT_NE(health.output.find("\"status\":\"ready\""), std::string::npos) << health.output;
    }
}

TEST_F(EngineApi, ExistingHelperFoundAsARealContainer) {
    simnas::layout("ugreen");
    engineUp("ugreen");
    loadImage(std::string(QV_ENGINE_DIR) + "/helper-images/helper-linux-amd64.tar.gz");
    app_->images = runnableBundle();
    struct Case {
        const char* what;
        std::string container;  // docker arguments that make it
    };
    const Case cases[] = {
        {"stopped container with the product's name in other letters",
         "create --name Quorvia-Helper " + kImageTag},
        {"helper of an earlier installation, with the installer label",
         "run -d --name quorvia-helper --label " + std::string(qv::settings::installerLabel) + "=" +
             std::string(qv::settings::version) + " --publish 9487:9487 " + kImageTag},
        {"another container publishing the helper port",
         "run -d --name medien --publish 9487:9487 " + kImageTag},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const simnas::ExecResult made = docker(c.container);
        ASSERT_EQ(made.status, 0) << made.output;
        const json status = installOn("ugreen", kUgreenChoice);
        EXPECT_TRUE(status.value("failed", false)) << status.dump();
        EXPECT_EQ(status.value("detail", ""), kExistingMessage);
        EXPECT_EQ(onNas("test -e /volume1/docker/quorvia-helper && echo exists"), "");
        ASSERT_EQ(docker("rm -f $(" + std::string("\"$(cat /var/lib/qvnas/engine/client-path)\"") +
                         " ps -aq)")
                      .status,
                  0);
    }
}

// A container on the host network holds the port without publishing it, so the listing shows
// nothing; its listener in the NAS's socket tables stops the run before anything is written.
TEST_F(EngineApi, PortTakenByARealContainerGivesThePortMessage) {
    simnas::layout("ugreen");
    engineUp("ugreen");
    loadImage(std::string(QV_ENGINE_DIR) + "/helper-images/helper-linux-amd64.tar.gz");
    const simnas::ExecResult web =
        docker("run -d --name web --network host -e QV_PORT=10123 " + kImageTag);
    ASSERT_EQ(web.status, 0) << web.output;
    app_->images = runnableBundle();
    json choice = kUgreenChoice;
    choice["port"] = 10123;
    const json status = installOn("ugreen", choice);
    EXPECT_TRUE(status.value("failed", false)) << status.dump();
    EXPECT_EQ(status.value("detail", ""), kPortTakenMessage);
    EXPECT_NE(docker("inspect quorvia-helper").status, 0);  // never created
    EXPECT_EQ(onNas("test -e /volume1/docker/quorvia-helper && echo exists"), "");
    EXPECT_EQ(docker("inspect --format '{{.State.Status}}' web").output, "running\n");
}

std::string folderMessage(const std::string& folder) {
    return qv::folderAccessMessage(folder).text();
}

// A program of the NAS (not a container) listening on a TCP port, on every IPv4 address or, with
// "::", on IPv6 and IPv4 alike; it ends when the returned guard goes.
struct NasListener {
    std::string pid;
    NasListener(int port, const std::string& host) {
        pid = onNas("node -e \"require('net').createServer().listen(" + std::to_string(port) +
                    ",'" + host + "')\" >/dev/null 2>&1 & echo $!");
        while (!pid.empty() && pid.back() == '\n')
            pid.pop_back();
        // Listening once the kernel's table has it (the port in hexadecimal, state 0A).
        char hex[8];
        std::snprintf(hex, sizeof hex, "%04X", port);
        for (int i = 0; i < 100; ++i) {
            if (onNas("grep -h ':" + std::string(hex) + " .* 0A ' /proc/net/tcp /proc/net/tcp6")
                    .size() > 0)
                return;
            std::this_thread::sleep_for(100ms);
        }
        ADD_FAILURE() << "no listener on " << port;
    }
    ~NasListener() {
        if (!pid.empty())
            (void)onNas("kill " + pid);
    }
};

// Owner and mode as a NAS's share settings leave them: the helper (root in its container, all
// capabilities dropped) reads a folder that others may read, also below a share it may not
// enter (its own mount is the folder itself), and one that root owns.
TEST_F(EngineApi, HelperThatMayReadEveryFolderIsReady) {
    simnas::layout("ugreen");
    engineUp("ugreen");
    ASSERT_EQ(onNas("chown 1026:100 /volume1/Filme /volume1/Filme/Alpha && chmod 0770 "
                    "/volume1/Filme && chmod 0755 /volume1/Filme/Alpha && chown 0:0 "
                    "/volume2/Serien && chmod 0700 /volume2/Serien && echo set"),
              "set\n");
    // Another port held by a program of the NAS is no concern of the helper's.
    const NasListener other(10124, "0.0.0.0");
    app_->images = runnableBundle();
    json choice = kUgreenChoice;
    choice["movieFolders"] = {"/volume1/Filme/Alpha"};
    choice["port"] = 10123;
    std::vector<std::string> phases;
    const json status = installOn("ugreen", choice, &phases);
    ASSERT_TRUE(status.value("ready", false)) << status.dump();
    // The helper's own view, as the check saw it.
    EXPECT_EQ(docker("exec quorvia-helper node -e \"const fs=require('fs');console.log("
                     "fs.readdirSync('/media/Filme/Alpha').length, "
                     "fs.readdirSync('/media/Serien').length >= 0)\"")
                  .output,
              "0 true\n");
}

// Owner and mode say nothing against the folder (an ACL, or others' rights that root's group
// does not have), yet the helper cannot list it: the started helper's own look refuses it.
TEST_F(EngineApi, FolderTheHelperCannotListIsRefusedAfterTheStart) {
    simnas::layout("ugreen");
    engineUp("ugreen");
    app_->images = runnableBundle();
    struct Case {
        const char* what;
        std::string setup;  // on the NAS, for /volume1/Filme
        std::string mode;   // what ls -ld shows of it
    };
    // An access ACL of the owner class, one named user with rwx, no group and no others.
    const std::string acl =
        "python3 -c \"import os,struct;p='/volume1/Filme';os.setxattr(p,'system.posix_acl_"
        "access',struct.pack('<I',2)+b''.join(struct.pack('<HHI',*e) for e in "
        "[(1,0,4294967295),(2,7,1026),(4,0,4294967295),(16,7,4294967295),(32,0,4294967295)]))\"";
    const Case cases[] = {
        {"others may read, root's group may not",
         "chown 1026:0 /volume1/Filme && chmod 0705 /volume1/Filme", "drwx---r-x 1026 0"},
        {"nothing but a user's ACL entry", "chown 1026:100 /volume1/Filme && " + acl,
         "d---rwx---+ 1026 100"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        (void)docker("rm -f quorvia-helper");
        (void)onNas("rm -rf /volume1/docker/quorvia-helper");
        ASSERT_EQ(onNas(c.setup + " && ls -ldn /volume1/Filme | cut -d' ' -f1,3,4"), c.mode + "\n");
        std::vector<std::string> phases;
        const json status = installOn("ugreen", kUgreenChoice, &phases);
        EXPECT_TRUE(status.value("failed", false)) << status.dump();
        EXPECT_EQ(status.value("detail", ""), folderMessage("/volume1/Filme"));
        EXPECT_FALSE(status.contains("connection") && !status.at("connection").is_null());
        EXPECT_NE(std::find(phases.begin(), phases.end(), "Verbindung prüfen"), phases.end());
        EXPECT_EQ(std::find(phases.begin(), phases.end(), "Analyse vorbereiten"), phases.end());
        // The helper stays as it is, and the folder as the user left it.
        EXPECT_EQ(docker("inspect --format '{{.State.Status}}' quorvia-helper").output,
                  "running\n");
        EXPECT_EQ(onNas("ls -ldn /volume1/Filme | cut -d' ' -f1,3,4"), c.mode + "\n");

        // The user allows reading and tries again: the attempt goes on in its own install root,
        // though its helper still listens on the port (Docker's proxy), and ends ready.
        EXPECT_TRUE(status.value("resumable", false)) << status.dump();
        ASSERT_EQ(onNas("grep -Eqi ':250F [0-9A-F]+:0000 0A' /proc/net/tcp /proc/net/tcp6 && "
                        "chmod g+rx,o+rx /volume1/Filme && echo ok"),
                  "ok\n");
        const json again = installOn("ugreen", kUgreenChoice);
        ASSERT_TRUE(again.value("ready", false)) << again.dump();
        EXPECT_EQ(onNas("test -e /volume1/docker/quorvia-helper/.quorvia-setup-unfinished || "
                        "echo done"),
                  "done\n");
    }
}

// What is known before anything is written stops the run there: no install root, no image
// transfer or import, within seconds of the install request.
TEST_F(EngineApi, EarlyRefusalsWriteNothing) {
    simnas::layout("ugreen");
    engineUp("ugreen");
    app_->images = runnableBundle();
    struct Case {
        const char* what;
        std::string setup;  // on the NAS
        int listenOn;       // a program's port, or 0
        std::string message;
    };
    const Case cases[] = {
        {"0770 of another owner", "chown 1026:100 /volume1/Filme && chmod 0770 /volume1/Filme", 0,
         folderMessage("/volume1/Filme")},
        {"a program on the helper port", "true", 9487, qv::portTakenMessage(9487).text()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(onNas(c.setup + " && echo set"), "set\n");
        std::optional<NasListener> program;
        if (c.listenOn)
            program.emplace(c.listenOn, "::");
        const testapi::Answer signedIn = connect("ugreen");
        ASSERT_EQ(signedIn.status, 200) << signedIn.body.dump();
        const auto asked = std::chrono::steady_clock::now();
        ASSERT_EQ(install(kUgreenChoice).status, 202);
        std::vector<std::string> phases;
        const json status = waitForEnd(&phases, 600s);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
        RecordProperty(std::string("refusal_seconds_") + (c.listenOn ? "port" : "folder"),
                       std::to_string(seconds));
        std::printf("[ seconds  ] %s: ended %.1f s after the install request\n", c.what, seconds);
        EXPECT_TRUE(status.value("failed", false)) << status.dump();
        EXPECT_EQ(status.value("detail", ""), c.message);
        EXPECT_EQ(std::find(phases.begin(), phases.end(), "Übertragen"), phases.end());
        EXPECT_EQ(onNas("test -e /volume1/docker/quorvia-helper && echo exists"), "");
        EXPECT_EQ(docker("images -q").output, "");
        ASSERT_EQ(onNas("chown 0:0 /volume1/Filme && chmod 0755 /volume1/Filme && echo reset"),
                  "reset\n");
    }
}

// The normal build's image carries no Node.js: the engine starts the container, which then
// ends at once and is restarted, and no probe ever answers.
TEST_F(EngineApi, HelperThatNeverBecomesReady) {
    simnas::layout("synology");
    engineUp("synology");
    app_->images = builtBundle();
    shortReadinessWait(30s);
    const json status =
        installOn("synology", {{"movies", "/volume1/Filme"}, {"port", 9487}, {"automatic", true}});
    EXPECT_TRUE(status.value("failed", false)) << status.dump();
    EXPECT_EQ(status.value("detail", ""), kNotReadyMessage);
    EXPECT_NE(
        docker("inspect --format '{{.RestartCount}} {{.State.ExitCode}}' quorvia-helper").output,
        "0 0\n");
}

// Without internet the on-NAS build ends in the package tool's own name resolution error, read
// from the real installation.log; with a Docker CLI that has no buildx the build first refuses
// --progress and runs once more without it.
TEST_F(EngineApi, BuildPathEndsInTheDnsMessage) {
    struct Case {
        const char* what;
        std::string cli;  // empty: Debian's 20.10 client
        int builds;
    };
    std::vector<Case> cases = {{"Debian's 20.10 client", "", 1}};
    if (simnas::runLocal("/usr/local/bin/docker buildx version").status != 0 &&
        simnas::runLocal("/usr/local/bin/docker --version").status == 0)
        cases.push_back({"a newer client without buildx", "/usr/local/bin/docker", 2});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        simnas::reset();
        simnas::layout("synology");
        engineUp("synology", c.cli);
        loadImage(std::string(QV_ENGINE_DIR) + "/build-base.tar.gz");
        app_->images = nullptr;
        const json status = installOn(
            "synology", {{"movies", "/volume1/Filme"}, {"port", 9487}, {"automatic", false}});
        const std::string log = onNas("cat /volume1/docker/quorvia-helper/installation.log");
        SCOPED_TRACE("installation.log:\n" + log);
        EXPECT_TRUE(status.value("failed", false)) << status.dump();
        EXPECT_EQ(status.value("detail", ""), kDnsMessage);
        EXPECT_NE(log.find("Temporary failure resolving 'deb.debian.org'"), std::string::npos);
        EXPECT_EQ(log.find("unknown flag: --progress") != std::string::npos, c.builds == 2);
        // The files stay for the user to look at.
        EXPECT_EQ(onNas("test -f /volume1/docker/quorvia-helper/Dockerfile && echo kept"),
                  "kept\n");
    }
}

// Every engine a NAS runs today, with either image store, driven through the local API as the
// page drives it: the prebuilt image to „Bereit“ with the key accepted, a second installation
// refused, an installation whose start failed continued without a second transfer or import,
// and the on-NAS build with and without buildx.
TEST_F(EngineApi, EveryEngineAndImageStore) {
    const Engine rows[] = {
        {"20", "classic"}, {"26", "classic"},    {"26", "containerd"},
        {"28", "classic"}, {"28", "containerd"},
    };
    const std::string root = "/volume1/docker/quorvia-helper";
    for (const Engine& engine : rows) {
        SCOPED_TRACE("engine " + engine.name());
        const auto began = std::chrono::steady_clock::now();
        const auto seconds = [&began] {
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        };
        simnas::reset();
        simnas::layout("ugreen");
        engineUp("ugreen", "", engine);
        EXPECT_EQ(docker("info --format '{{json .DriverStatus}}'")
                          .output.find("io.containerd.snapshotter") != std::string::npos,
                  engine.store == "containerd");
        app_->images = runnableBundle();

        // The prebuilt image to „Bereit“: the container runs exactly the image Docker holds
        // under the archive's tag, and the compose file names it.
        const json status = installOn("ugreen", kUgreenChoice);
        SCOPED_TRACE("installation.log:\n" + onNas("cat " + root + "/installation.log"));
        ASSERT_TRUE(status.value("ready", false)) << status.dump();
        const std::string held = docker("image inspect --format '{{.Id}}' " + kImageTag).output;
        ASSERT_EQ(held.size(), 72u) << held;
        EXPECT_EQ(docker("inspect --format '{{.Image}}' quorvia-helper").output, held);
        EXPECT_NE(onNas("cat " + root + "/docker-compose.yaml").find("    image: " + held),
                  std::string::npos);
        expectKeyAccepted(status.at("connection").at("token"), 9487);
        std::printf("[ seconds  ] %s prebuilt: Bereit after %.1f s\n", engine.name().c_str(),
                    seconds());

        // A second installation finds the first.
        const json second = installOn("ugreen", kUgreenChoice);
        EXPECT_TRUE(second.value("failed", false)) << second.dump();
        EXPECT_EQ(second.value("detail", ""), kExistingMessage);

        // A start that fails once; the next attempt continues without a second import.
        simnas::reset();
        simnas::layout("ugreen");
        engineUp("ugreen", "", engine);
        refuseTheNextStart();
        const json stopped = installOn("ugreen", kUgreenChoice);
        EXPECT_TRUE(stopped.value("resumable", false)) << stopped.dump();
        const json resumed = installOn("ugreen", kUgreenChoice);
        ASSERT_TRUE(resumed.value("ready", false)) << resumed.dump();
        EXPECT_EQ(onNas("grep -c '^load ' /var/lib/qvnas/engine/calls.log"), "1\n");
        expectKeyAccepted(resumed.at("connection").at("token"), 9487);
        std::printf("[ seconds  ] %s retry: Bereit after %.1f s\n", engine.name().c_str(),
                    seconds());

        for (const bool buildx : {false, true}) {
            if (buildx && engine.version == "20")
                continue;  // Debian 12's engine comes without the plugin
            SCOPED_TRACE(buildx ? "build with buildx" : "build without buildx");
            simnas::reset();
            simnas::layout("synology");
            engineUp("synology", "", engine, buildx);
            loadImage(std::string(QV_ENGINE_DIR) + "/build-base.tar.gz");
            app_->images = nullptr;
            const json built = installOn(
                "synology", {{"movies", "/volume1/Filme"}, {"port", 9487}, {"automatic", false}});
            const std::string log = onNas("cat " + root + "/installation.log");
            SCOPED_TRACE("installation.log:\n" + log);
            EXPECT_TRUE(built.value("failed", false)) << built.dump();
            EXPECT_EQ(built.value("detail", ""), kDnsMessage);
            std::printf("[ seconds  ] %s build%s: ended after %.1f s\n", engine.name().c_str(),
                        buildx ? " with buildx" : "", seconds());
        }
    }
}

}  // namespace
