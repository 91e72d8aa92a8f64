// The connect and folders routes end to end: the real HTTP server on loopback with a real
// session token, signing in to the simulated NAS, discovery and listings over SSH.
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "messages.hpp"
#include "nas/docker/standin.hpp"
#include "nas/simnas.hpp"
#include "support/assistant_api.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

using namespace inspectiontext;

const std::string kBuildDns =
    "Der Docker-Build konnte den Paketserver nicht per DNS auflösen. Bitte die DNS- und "
    "Internetverbindung der Docker-Build-Umgebung prüfen. Die Dateien bleiben erhalten; Details "
    "stehen in installation.log.";
const std::string kNotConnected = "Bitte zuerst verbinden und den laufenden Vorgang abwarten.";

using testapi::Answer;

class Api : public testapi::AssistantApiTest {
  protected:
    void SetUp() override {
        simnas::reset();
        AssistantApiTest::SetUp();
    }

    Answer folders(const std::string& path) { return post("/api/folders", {{"path", path}}); }

    static std::vector<std::string> names(const json& list) {
        std::vector<std::string> out;
        for (const auto& f : list)
            out.push_back(f.at("name").get<std::string>());
        return out;
    }
    static std::vector<std::string> paths(const json& list) {
        std::vector<std::string> out;
        for (const auto& f : list)
            out.push_back(f.at("path").get<std::string>());
        return out;
    }

    // SSH connections the NAS still holds open (sshd's side of established sessions on 22).
    static int openSshConnections() {
        auto r = simnas::exec("ss -Htn state established '( sport = :22 )' | wc -l");
        return r.status == 0 ? std::stoi(r.output) : -1;
    }
    // The NAS sees the connection go once the assistant has closed it; allow it a moment.
    static bool sshConnectionsGone() {
        for (int i = 0; i < 100; ++i) {
            if (openSshConnections() == 0)
                return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
};

TEST_F(Api, SynologySharesThenSortedFolders) {
    simnas::layout("synology");
    simnas::docker({"install"});

    Answer a = connect("synology");
    ASSERT_EQ(a.status, 200) << a.body.dump();
    EXPECT_EQ(a.body.at("connected"), true);
    auto shares = paths(a.body.at("folders"));
    std::sort(shares.begin(), shares.end());
    const std::vector<std::string> want = {
        "/volume1/Filme",         "/volume1/Fünfhundert", "/volume1/Groß",  "/volume1/Leer",
        "/volume1/Musik-Verweis", "/volume1/Website",     "/volume2/Musik", "/volume2/Serien"};
    EXPECT_EQ(shares, want);
    {
        const qv::sessionView after = app_->view();
        EXPECT_EQ(after.nas.docker.path(), "/usr/local/bin/docker");
        EXPECT_TRUE(after.input.Password.empty());
        EXPECT_TRUE(after.input.Fingerprint.empty());
    }

    a = folders("/volume1/Filme");
    ASSERT_EQ(a.status, 200) << a.body.dump();
    EXPECT_EQ(names(a.body.at("folders")),
              (std::vector<std::string>{"Alpha", "beta", "gamma", "It's $HOME", "Mit Leerzeichen",
                                        "Verweis", "Zweitname"}));
    // The shell lists Alpha, Charlie, bravo, delta; the route sorts by lower-cased name.
    a = folders("/volume2/Serien/Gemischt");
    ASSERT_EQ(a.status, 200) << a.body.dump();
    EXPECT_EQ(names(a.body.at("folders")),
              (std::vector<std::string>{"Alpha", "bravo", "Charlie", "delta"}));
    EXPECT_EQ(paths(a.body.at("folders")).front(), "/volume2/Serien/Gemischt/Alpha");

    a = folders("/volume1/Groß");
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body.value("error", ""), kTooMany);
    a = folders("/volume1/Fünfhundert");
    ASSERT_EQ(a.status, 200) << a.body.dump();
    EXPECT_EQ(a.body.at("folders").size(), 500u);

    // Listed inside Filme, refused when opened: it leads into another share.
    a = folders("/volume1/Filme/Verweis");
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body.value("error", ""), kOutside);
    a = folders("/volume1/Leer");
    ASSERT_EQ(a.status, 200) << a.body.dump();
    EXPECT_TRUE(a.body.at("folders").empty());
}

TEST_F(Api, QnapRealPaths) {
    simnas::layout("qnap");
    simnas::docker({"install", "/share/CACHEDEV1_DATA/.qpkg/container-station/bin/docker"});
    Answer a = connect("qnap");
    ASSERT_EQ(a.status, 200) << a.body.dump();
    auto shares = paths(a.body.at("folders"));
    std::sort(shares.begin(), shares.end());
    EXPECT_EQ(shares, (std::vector<std::string>{"/share/Multimedia", "/share/Public",
                                                "/share/Serien", "/share/Tief", "/share/USBDisk1",
                                                "/share/ZFS530_DATA", "/share/external"}));
    {
        const qv::sessionView after = app_->view();
        EXPECT_EQ(after.nas.docker.path(),
                  "/share/CACHEDEV1_DATA/.qpkg/container-station/bin/docker");
    }
    a = folders("/share/Multimedia/Filme");
    ASSERT_EQ(a.status, 200) << a.body.dump();
    EXPECT_EQ(names(a.body.at("folders")),
              (std::vector<std::string>{"Alpha", "beta", "gamma", "Verweis"}));
    for (const char* outside :
         {"/share/Tief", "/share/USBDisk1", "/share/Multimedia/Filme/Verweis"}) {
        a = folders(outside);
        EXPECT_EQ(a.status, 400) << outside;
        EXPECT_EQ(a.body.value("error", ""), kOutside) << outside;
    }
}

TEST_F(Api, DockerProblemsRefuseTheConnectAndCloseTheConnection) {
    simnas::layout("synology");
    struct Case {
        const char* name;
        std::vector<std::vector<std::string>> knobs;
        std::string message;
    };
    const Case cases[] = {
        {"missing client", {}, kNoContainerManager},
        {"stopped daemon", {{"install"}, {"daemon", "stop"}}, kDaemonDown},
        {"32-bit processor",
         {{"install"}, {"daemon", "start"}, {"processor", "i686"}},
         kBadProcessor},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& knob : c.knobs)
            simnas::docker(knob);
        Answer a = connect("synology");
        EXPECT_EQ(a.status, 400);
        EXPECT_EQ(a.body.value("error", ""), c.message);
        EXPECT_TRUE(sshConnectionsGone());
        a = folders("");
        EXPECT_EQ(a.status, 400);
        EXPECT_EQ(a.body.value("error", ""), kNotConnected);
    }

    // With a working NAS the connection stays for the folder dialog; the next connect that fails
    // ends it as well.
    simnas::docker({"processor", "aarch64"});
    Answer a = connect("synology");
    ASSERT_EQ(a.status, 200) << a.body.dump();
    EXPECT_EQ(openSshConnections(), 1);
    simnas::docker({"daemon", "stop"});
    a = connect("synology");
    EXPECT_EQ(a.body.value("error", ""), kDaemonDown);
    EXPECT_TRUE(sshConnectionsGone());
}

// The installation stops before writing anything when a helper, its folder or a user of the
// helper port is there. The build path is taken (no image folder) and made to fail at once, so
// a run that gets past the check ends with the build's message instead.
TEST_F(Api, ExistingInstallationStopsTheInstallation) {
    simnas::layout("synology");
    simnas::docker({"install"});
    ASSERT_EQ(simnas::exec("touch /var/lib/qvnas/docker/knobs/build-fail-dns").status, 0);
    const std::string root = "/volume1/docker/quorvia-helper";
    struct Case {
        const char* name;
        std::string prepare;  // shell command inside the NAS
        std::string undo;
        std::string detail;
    };
    const std::string containers = "/var/lib/qvnas/docker/containers/";
    const Case cases[] = {
        {"dangling link at the install root", "ln -s /volume1/docker/weg " + root, "rm " + root,
         kAlreadyInstalled},
        {"stopped container named Quorvia-Helper",
         "mkdir -p " + containers + "Quorvia-Helper && echo exited > " + containers +
             "Quorvia-Helper/state",
         "rm -r " + containers + "Quorvia-Helper", kAlreadyInstalled},
        {"container publishing the helper port",
         "mkdir -p " + containers + "proxy && echo 0.0.0.0:9487-\\>8080/tcp > " + containers +
             "proxy/ports",
         "rm -r " + containers + "proxy", kAlreadyInstalled},
        // Last: it gets past the check, and the build then leaves its files behind.
        {"container whose port only ends in the same digits",
         "mkdir -p " + containers + "web && echo 0.0.0.0:19487-\\>80/tcp > " + containers +
             "web/ports",
         "true", kBuildDns},
    };
    app_->images = nullptr;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(simnas::exec(c.prepare).status, 0);
        ASSERT_EQ(connect("synology").status, 200);
        Answer a = post("/api/install",
                        {{"movies", "/volume1/Filme"}, {"port", 9487}, {"automatic", false}});
        ASSERT_EQ(a.status, 202) << a.body.dump();
        const json status = waitForEnd();
        EXPECT_TRUE(status.value("failed", false)) << status.dump();
        EXPECT_EQ(status.value("detail", ""), c.detail);
        ASSERT_EQ(simnas::exec(c.undo).status, 0);
    }
}

}  // namespace
