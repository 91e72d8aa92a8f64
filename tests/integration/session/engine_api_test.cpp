// Installations through the local API against the simulated NAS's real Docker Engine (Debian's
// dockerd 20.10, simnas engine-up), with the runnable helper image of the release tooling: the
// engine, not our reading of Docker, decides what the assistant sees.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/settings.hpp"
#include "core/shell.hpp"
#include "images/image_bundle.hpp"
#include "nas/docker/standin.hpp"
#include "nas/simnas.hpp"
#include "support/assistant_api.hpp"
#include "support/built_bundle.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kImageTag = "quorvia-helper:" + std::string(qv::settings::helperVersion);
const std::string kExistingMessage =
    "Auf diesem NAS ist bereits ein Helper oder sein Installationsordner vorhanden. Bitte die "
    "bestehende Verbindung verwenden oder in Wiedergabe & NAS „Helper aktualisieren“ wählen.";
const std::string kStartMessage =
    "Der Container konnte nicht starten. Bitte prüfen, ob der Verbindungsport bereits belegt "
    "ist. Vorhandene Container und Dateien wurden nicht gelöscht.";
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

// The NAS's engine with the make's docker command; with cli, that client instead of Debian's.
void engineUp(const std::string& make, const std::string& cli = "") {
    std::vector<std::string> args = {make};
    if (!cli.empty())
        args.insert(args.end(), {"--cli", cli});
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
// nothing and only the container start finds the port taken.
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
    EXPECT_EQ(status.value("detail", ""), kStartMessage);
    // Docker leaves the container it could not start, and the assistant deletes nothing.
    EXPECT_EQ(docker("inspect --format '{{.State.Status}}' quorvia-helper").output, "created\n");
    EXPECT_EQ(docker("inspect --format '{{.State.Status}}' web").output, "running\n");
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

}  // namespace
