// The installation run against the simulated NAS over real SSH, with the docker stand-in and the
// helper service running inside the NAS: what each path leaves on the NAS, the exact docker
// calls, and the failure rows with what stays behind.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "built_bundle.hpp"
#include "core/embedded.hpp"
#include "core/settings.hpp"
#include "core/shell.hpp"
#include "install/clean_failure.hpp"
#include "install/config_files.hpp"
#include "install/install_run.hpp"
#include "nas/dial.hpp"
#include "nas/discover.hpp"
#include "nas/docker/standin.hpp"
#include "nas/simnas.hpp"

using namespace std::chrono_literals;

namespace {

const std::string kNotReady =
    "Der Container läuft, aber der Helper ist noch nicht bereit. Bitte den Status in der "
    "NAS-Container-App prüfen; die Installation wird nicht als erfolgreich angezeigt.";
const std::string kBuildTag = "quorvia-helper:0.8.8-installer2";

struct Reports {
    std::mutex mu;
    std::vector<qv::progress> list;
    qv::ProgressFn fn() {
        return [this](const qv::progress& p) {
            std::lock_guard lock(mu);
            list.push_back(p);
        };
    }
    std::optional<qv::pairing> connection() {
        std::lock_guard lock(mu);
        if (list.empty() || !list.back().Ready)
            return std::nullopt;
        return list.back().Connection;
    }
};

std::string onNas(const std::string& command) {
    return simnas::exec(command).output;
}

bool existsOnNas(const std::string& path) {
    return simnas::exec("[ -e " + qv::shellQuote(path) + " ]").status == 0;
}

class InstallOnNas : public testing::Test {
  protected:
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
    void SetUp() override {
        simnas::stopHelpers();
        simnas::reset();
    }
    void TearDown() override {
        if (nas_)
            (void)nas_->Close();
        simnas::stopHelpers();
    }

    void prepare(const std::string& layout) {
        simnas::layout(layout);
        simnas::docker({"install"});
    }

    void knob(const std::string& name, const std::string& value = "") {
        (void)simnas::exec("printf '%s' " + qv::shellQuote(value) +
                           " > /var/lib/qvnas/docker/knobs/" + name);
    }

    qv::remote& connect(const std::string& platform) {
        qv::connectionInput in;
        in.Platform = platform;
        in.Host = simnas::kHost;
        in.Port = simnas::kPasswordPort;
        in.User = simnas::kAdminUser;
        in.Password = qv::Secret(simnas::kAdminPassword);
        in.Fingerprint = simnas::hostKeyFingerprint();
        auto dialed = qv::dialNAS(ctx_, in, knownHosts_);
        if (!dialed)
            throw std::runtime_error("sign-in failed: " + dialed.error().message());
        nas_ = *dialed;
        auto docker = qv::discover(ctx_, *nas_);
        if (!docker)
            throw std::runtime_error("discovery failed: " + docker.error().message());
        docker_ = *docker;
        simnas::docker({"clear-calls"});
        return *nas_;
    }

    qv::Status install(const std::string& platform, qv::selection sel,
                       std::shared_ptr<qv::imageBundle> images, qv::installTimings timings = {}) {
        qv::remote& nas = connect(platform);
        qv::pairing p;
        p.Platform = platform;
        p.Host = simnas::kHost;
        p.Port = static_cast<int>(sel.Port);
        p.Token = token_;
        p.Project = "/unused/default";
        return qv::installUsingImageWith(ctx_, nas, docker_, qv::embeddedHelperPayload(), p, sel,
                                         reports_.fn(), std::move(images), timings);
    }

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
    std::string runCall() {
        for (const auto& c : calls())
            if (c.starts_with("'run' "))
                return c;
        return {};
    }

    // The installed files, the connection file equal to the reported pairing record.
    void expectInstalled(const std::string& root) {
        auto reported = reports_.connection();
        ASSERT_TRUE(reported.has_value());
        EXPECT_EQ(reported->Project, root);
        EXPECT_EQ(reported->Token, token_);
        EXPECT_EQ(onNas("cat " + qv::shellQuote(root + "/Quorvia-Verbindung.json")),
                  qv::connectionFile(*reported));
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

    std::string label() { return std::string(qv::settings::installerLabel) + "=0.4.4"; }

    qv::Context ctx_ = qv::Context::withTimeout(qv::Context(), 300s);
    qv::RemotePtr nas_;
    std::string docker_;
    std::string token_ = std::string(64, 'e');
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
    EXPECT_EQ(runCall(), qv::commandArgs({"run",
                                          "-d",
                                          "--name",
                                          "quorvia-helper",
                                          "--label",
                                          label(),
                                          "--restart",
                                          "unless-stopped",
                                          "--init",
                                          "--cpus",
                                          "2",
                                          "--memory",
                                          "2g",
                                          "--cap-drop",
                                          "ALL",
                                          "--security-opt",
                                          "no-new-privileges:true",
                                          "--publish",
                                          "9487:9487",
                                          "--env-file",
                                          root + "/helper.env",
                                          "--volume",
                                          root + "/data:/data",
                                          "--volume",
                                          "/volume1/Filme:/media/Filme:ro",
                                          "--volume",
                                          "/volume2/Serien:/media/Serien:ro",
                                          kBuildTag}));
    EXPECT_NE(onNas("cat " + root + "/installation.log").find("naming to"), std::string::npos);
    // The scan ran against the running helper, which saw the series folder below /media.
    EXPECT_TRUE(existsOnNas(root + "/data/subtitle-scan.json"));
}

TEST_F(InstallOnNas, PrebuiltFromTheImageFolderWithAndWithoutRenderDevice) {
    for (const bool device : {false, true}) {
        SCOPED_TRACE(device ? "with render device" : "without render device");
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
        std::vector<std::string> args = {"run",
                                         "-d",
                                         "--name",
                                         "quorvia-helper",
                                         "--label",
                                         label(),
                                         "--restart",
                                         "unless-stopped",
                                         "--init",
                                         "--cpus",
                                         "2",
                                         "--memory",
                                         "2g",
                                         "--cap-drop",
                                         "ALL",
                                         "--security-opt",
                                         "no-new-privileges:true",
                                         "--publish",
                                         "9487:9487",
                                         "--env-file",
                                         root + "/helper.env",
                                         "--volume",
                                         root + "/data:/data"};
        if (device) {
            args.push_back("--device");
            args.push_back("/dev/dri/renderD128:/dev/dri/renderD128:rwm");
        }
        for (std::string a :
             {std::string("--volume"), std::string("/volume1/Filme:/media/Filme:ro"), image})
            args.push_back(a);
        EXPECT_EQ(runCall(), qv::commandArgs(args));
        for (const auto& c : calls())
            EXPECT_FALSE(c.starts_with("'build'"));
        const std::string compose = onNas("cat " + root + "/docker-compose.yaml");
        EXPECT_EQ(compose.find("build: ."), std::string::npos);
        EXPECT_NE(compose.find("    image: " + image + "\n"), std::string::npos);
        EXPECT_EQ(compose.find("devices:") != std::string::npos, device);
        EXPECT_TRUE(existsOnNas(root + "/helper-image.tar.gz"));
        EXPECT_EQ(reports_.connection()->RenderDevice, device ? "/dev/dri/renderD128" : "");
        nas_->Close();
        nas_.reset();
        reports_.list.clear();
    }
}

TEST_F(InstallOnNas, PrebuiltOnSynologyAndQnap) {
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
        const qv::Status st = install(c.platform, choice({c.movies}, {}), builtBundle());
        ASSERT_TRUE(st) << st.error().message();
        expectInstalled(c.root);
        EXPECT_EQ(runCall().find("--device"), std::string::npos);
        nas_->Close();
        nas_.reset();
        reports_.list.clear();
    }
}

TEST_F(InstallOnNas, BuildLogClassification) {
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
        EXPECT_TRUE(existsOnNas(root + "/Dockerfile"));
        EXPECT_TRUE(existsOnNas(root + "/Quorvia-Verbindung.json"));
        EXPECT_NE(onNas("cat " + root + "/installation.log").find("ERROR"), std::string::npos);
        EXPECT_EQ(runCall(), "");
        nas_->Close();
        nas_.reset();
    }
}

TEST_F(InstallOnNas, HelperThatIsNotReadyInTime) {
    qv::installTimings shortWait;
    shortWait.readyWait = 8s;
    shortWait.probePause = 1s;
    for (const char* k : {"helper-version", "helper-wrong-key"}) {
        SCOPED_TRACE(k);
        simnas::stopHelpers();
        simnas::reset();
        prepare("ugreen");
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
    knob("helper-not-ready-seconds", "3");
    qv::installTimings t;
    t.probePause = 1s;
    const qv::Status st =
        install("ugreen", choice({"/volume1/Filme"}, {}, false), builtBundle(), t);
    ASSERT_TRUE(st) << st.error().message();
    std::size_t probes = 0;
    for (const auto& c : calls())
        probes += c.starts_with("'exec' 'quorvia-helper' 'node'");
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
    EXPECT_EQ(onNas("cat /var/lib/qvnas/docker/containers/quorvia-helper/state"), "created");
    EXPECT_TRUE(existsOnNas("/volume1/docker/quorvia-helper/helper-image.tar.gz"));
}

TEST_F(InstallOnNas, FullDiskDuringExtractionKeepsWhatWasCreated) {
    prepare("ugreen");
    (void)simnas::exec("mount -t tmpfs -o size=4k qvnas-full /volume1/docker");
    const qv::Status st = install("ugreen", choice({"/volume1/Filme"}, {}), builtBundle());
    ASSERT_FALSE(st);
    EXPECT_EQ(qv::cleanFailure(st.error()),
              "Übertragung fehlgeschlagen. Ein angelegter Ordner bleibt zur Prüfung erhalten und "
              "wird nicht automatisch überschrieben.");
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
    EXPECT_EQ(qv::cleanFailure(st.error()),
              "Auf diesem NAS ist bereits ein Helper oder sein Installationsordner vorhanden. "
              "Bitte die bestehende Verbindung verwenden oder in Wiedergabe & NAS „Helper "
              "aktualisieren“ wählen.");
    EXPECT_EQ(onNas("cat /volume1/docker/quorvia-helper/helper.env"), "alt\n");
}

}  // namespace
