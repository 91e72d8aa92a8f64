// NAS inspection against the simulated NAS over real SSH: docker discovery, share and folder
// listings, real-path checks, install location and existing installations. Each case runs as the
// sudo administrator (commands through the sudo wrapper) and as a root account (commands read
// by the NAS login shell itself).
#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <filesystem>
#include <thread>

#include "inspection/discover.hpp"
#include "inspection/folder_access.hpp"
#include "inspection/install_location.hpp"
#include "inspection/media.hpp"
#include "inspection/port_check.hpp"
#include "messages.hpp"
#include "nas/dial.hpp"
#include "nas/docker/standin.hpp"
#include "nas/simnas.hpp"
#include "support/sign_in.hpp"

namespace {

using namespace std::chrono_literals;

using namespace inspectiontext;

// Each case runs once per value, so its expectations have to hold for both accounts. The value is
// read in connect(), which picks the credentials, and in accountName(); the test bodies do not
// branch on it.
enum class Account { SudoAdmin, Root };

// Supplies the last part of a test's name, as in Accounts/Inspection.DiscoverRefusals/sudo. gtest
// accepts only letters, digits and underscores here and needs a distinct name for each parameter
// value.
std::string accountName(const testing::TestParamInfo<Account>& info) {
    return info.param == Account::SudoAdmin ? "sudo" : "root";
}

// The simulated NAS and the known_hosts file are shared by the whole suite, while SetUp() resets
// the NAS before each case so that none inherits another's folders or containers. A case calls
// setup() to lay out the NAS, then connect() to sign in, and hands ctx_ and the connection to the
// functions under test. Changes made later through simnas::exec go round that connection, straight
// into the NAS.
class Inspection : public testing::TestWithParam<Account> {
  protected:
    // mkdtemp writes the final name into its argument, so dir has to be a writable array and
    // knownHosts_ can be built only after the call succeeded.
    static void SetUpTestSuite() {
        simnas::up();
        char dir[] = "/tmp/qv-inspection-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        knownHosts_ = std::string(dir) + "/known_hosts";
    }
    // Removes the temporary folder through the parent of the known_hosts path. The error_code
    // overload keeps a failed removal from throwing out of the teardown.
    static void TearDownTestSuite() {
        std::error_code ec;
        std::filesystem::remove_all(std::filesystem::path(knownHosts_).parent_path(), ec);
    }

    void SetUp() override { simnas::reset(); }
    // Runs after a failed assertion too, so nas_ may still be null when a case ended before or
    // inside connect().
    void TearDown() override {
        if (nas_)
            nas_->Close();
    }

    // Signs in as the account of the test's parameter; every command then runs as root.
    qv::remote& connect(const std::string& platform) {
        // From here on sudo alone separates the two runs: user and password must come from the
        // same account, so both conditions below have to stay in step.
        const bool sudo = GetParam() == Account::SudoAdmin;
        const qv::connectionInput in =
            simnas::signIn(platform, sudo ? simnas::kAdminUser : simnas::kRootUser,
                           sudo ? simnas::kAdminPassword : simnas::kRootPassword);
        auto dialed = qv::dialNAS(ctx_, in, knownHosts_);
        // An ASSERT_ macro needs a function returning void, so a failed sign-in is thrown instead;
        // gtest catches the exception and reports the case as failed with this text.
        if (!dialed)
            throw std::runtime_error("sign-in failed: " + dialed.error().message());
        // The fixture keeps the pointer, so the returned reference stays usable until TearDown()
        // and cases that need the pointer itself can take nas_. A second connect() in the same
        // case would replace it without closing the first connection.
        nas_ = *dialed;
        return *nas_;
    }

    // Not gtest's SetUp(), which has already reset the NAS by now. The discovery cases pass false
    // for dockerClient, because they place their clients themselves or need the NAS to have none
    // at first.
    void setup(const std::string& make, bool dockerClient = true) {
        simnas::layout(make);
        if (dockerClient)
            simnas::docker({"install"});
    }

    static std::vector<std::string> paths(const std::vector<qv::folder>& fs) {
        std::vector<std::string> out;
        for (const auto& f : fs)
            out.push_back(f.path);
        return out;
    }
    // Takes a copy so that it works on literals as well as on results. Both sides of a comparison
    // go through it, which leaves the order of a listing out of the expectation while missing,
    // extra and duplicate entries still fail.
    static std::vector<std::string> sorted(std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    }

    // gtest builds a new fixture object for each test, so the sign-in and the remote calls of one
    // test share this one 60-second context.
    qv::Context ctx_ = qv::Context::withTimeout(qv::Context(), 60s);
    qv::RemotePtr nas_;
    static inline std::string knownHosts_;
};

TEST_P(Inspection, DiscoverFindsTheClientAndAsksTheDaemon) {
    setup("synology");
    // A package candidate exists too; the shell's own lookup wins.
    simnas::docker({"install", "/var/packages/ContainerManager/target/usr/bin/docker"});
    qv::remote& nas = connect("synology");
    auto docker = qv::discover(ctx_, nas);
    ASSERT_TRUE(docker) << docker.error().message();
    EXPECT_EQ(*docker, "/usr/local/bin/docker");
    // The whole record is compared, so a second docker call during discovery would fail the case
    // just as a missing one would. The record quotes each argument and leaves out the client's
    // path.
    EXPECT_EQ(simnas::docker({"calls"}), "'info' '--format' '{{.ServerVersion}}'\n");
}

TEST_P(Inspection, DiscoverFallsBackToPackagePaths) {
    setup("qnap", false);
    simnas::docker({"install", "/var/packages/ContainerManager/target/usr/bin/docker"});
    // The sign-in names Synology although the layout is QNAP's. Both the package path here and the
    // Container Station path further down are expected to be found over this same connection.
    qv::remote& nas = connect("synology");
    auto docker = qv::discover(ctx_, nas);
    ASSERT_TRUE(docker) << docker.error().message();
    EXPECT_EQ(*docker, "/var/packages/ContainerManager/target/usr/bin/docker");

    // Container Station inside a share whose name has a blank: found by the share pattern and
    // quoted for the daemon check.
    simnas::docker({"remove", "/var/packages/ContainerManager/target/usr/bin/docker"});
    simnas::docker({"install", "/share/Data Vol_DATA/.qpkg/container-station/bin/docker"});
    // Drops the call made by the first discovery; otherwise the comparison at the end would see
    // two lines instead of one.
    simnas::docker({"clear-calls"});
    docker = qv::discover(ctx_, nas);
    ASSERT_TRUE(docker) << docker.error().message();
    EXPECT_EQ(*docker, "/share/Data Vol_DATA/.qpkg/container-station/bin/docker");
    EXPECT_EQ(simnas::docker({"calls"}), "'info' '--format' '{{.ServerVersion}}'\n");
}

// Every docker client found outside the shell's lookup runs as root later. On a QNAP whose
// Container Station is neither on the search path nor in /usr/local/bin, a client that a NAS user
// put into a share that sorts before the system volume (Public before ZFS530_DATA) must never be
// taken; only a client that nobody but root can have placed counts.
TEST_P(Inspection, DiscoverTakesOnlyAClientOnlyRootCanHavePlaced) {
    setup("qnap", false);
    const std::string system = "/share/ZFS530_DATA/.qpkg/container-station/bin/docker";
    // /share/Public and /share/CACHEDEV1_DATA/Public reach the same folder: the cases install the
    // client under the first name and change its owner under the second.
    const std::string planted = "/share/Public/.qpkg/container-station/bin/docker";
    const std::string older = "/share/CACHEDEV1_DATA/.qpkg/container-station/bin/docker";
    // The layout's folders as QTS makes them: root's, writable by root alone.
    ASSERT_EQ(simnas::exec("chmod go-w /share /share/ZFS530_DATA /share/CACHEDEV1_DATA "
                           "/share/CACHEDEV1_DATA/Public")
                  .status,
              0);
    // The loop takes each case through the same steps: clear the leftovers, install the clients,
    // take write permission from group and others, run arrange, discover. want is either a path or
    // kNoDocker, and the loop compares it with kNoDocker to decide which outcome to assert.
    struct Case {
        const char* what;
        std::vector<std::string> clients;  // stand-in clients installed as root
        std::string arrange;               // then run as root inside the NAS
        std::string want;                  // the path found, or the container-app message
    };
    const Case cases[] = {
        {"planted in a user's folder in Public, the real one on the system volume",
         {planted, system},
         "chown -R 1000:1000 /share/CACHEDEV1_DATA/Public/.qpkg",
         system},
        {"planted only",
         {planted},
         "chown -R 1000:1000 /share/CACHEDEV1_DATA/Public/.qpkg",
         kNoDocker},
        {"the real one only", {system}, "", system},
        {"a root-owned but group-writable folder in the chain",
         {system},
         "chmod g+w /share/ZFS530_DATA/.qpkg",
         kNoDocker},
        {"a root-owned client in a share everyone may write to",
         {planted, system},
         "chmod 0777 /share/CACHEDEV1_DATA/Public",
         system},
        {"a link in a user's folder to the real client",
         {system},
         "mkdir -p /share/CACHEDEV1_DATA/Public/.qpkg/container-station/bin && "
         "ln -s " +
             system + " " + planted +
             " && chown -R -h 1000:1000 "
             "/share/CACHEDEV1_DATA/Public/.qpkg",
         system},
        {"the real one behind root's own links",
         {"/share/ZFS530_DATA/.qpkg/cs-2/bin/docker"},
         "mkdir -p /share/ZFS530_DATA/.qpkg/container-station/lib && "
         "ln -s ../../cs-2/bin /share/ZFS530_DATA/.qpkg/container-station/lib/bin && "
         "mkdir /share/ZFS530_DATA/.qpkg/container-station/bin && "
         "ln -s ../lib/bin/docker " +
             system,
         system},
        {"the system volume's client before an older one on another volume",
         {older, system},
         "printf '#!/bin/sh\\necho /share/ZFS530_DATA/.qpkg/container-station\\n' "
         ">/usr/local/bin/getcfg && chmod 755 /usr/local/bin/getcfg",
         system},
    };
    // One connection serves all the cases, so each discovery has to judge the NAS as it is at that
    // moment and not as an earlier round found it.
    qv::remote& nas = connect("qnap");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the previous round left behind. rm -f accepts folders that do not exist, and
        // because of the semicolon the asserted status is chmod's, which also takes back the 0777
        // of an earlier case.
        ASSERT_EQ(simnas::exec("rm -rf /share/ZFS530_DATA/.qpkg /share/CACHEDEV1_DATA/Public/.qpkg "
                               "/share/CACHEDEV1_DATA/.qpkg/container-station "
                               "/usr/local/bin/getcfg; chmod 0755 /share/CACHEDEV1_DATA/Public")
                      .status,
                  0);
        for (const std::string& client : c.clients)
            simnas::docker({"install", client});
        // Folders made by the stand-in's installer follow the test's umask; root's own are
        // writable by root alone.
        ASSERT_EQ(simnas::exec("for d in /share/ZFS530_DATA/.qpkg /share/CACHEDEV1_DATA/.qpkg "
                               "/share/CACHEDEV1_DATA/Public/.qpkg; do [ ! -e \"$d\" ] || "
                               "chmod -R go-w \"$d\"; done")
                      .status,
                  0);
        // Has to come after the go-w pass above, which would otherwise remove the very write
        // permission that the group-writable case adds. The umask keeps folders that root creates
        // in arrange closed to writes by others.
        if (!c.arrange.empty()) {
            const auto arranged = simnas::exec("umask 022; " + c.arrange);
            ASSERT_EQ(arranged.status, 0) << arranged.output;
        }
        auto docker = qv::discover(ctx_, nas);
        if (c.want == kNoDocker) {
            // gtest evaluates the streamed *docker only when the assertion fails, which is exactly
            // when docker holds a value. The mirrored use of docker.error() in the other branch
            // works the same way.
            ASSERT_FALSE(docker) << *docker;
            EXPECT_EQ(docker.error().message(), kNoDocker);
        } else {
            ASSERT_TRUE(docker) << docker.error().message();
            EXPECT_EQ(*docker, c.want);
        }
    }
}

// The steps build on one another: no client, then a client with a stopped daemon, then a running
// daemon on various processors. The daemon is started again before the processors change, so that
// kBadProcessor is the one refusal left to expect.
TEST_P(Inspection, DiscoverRefusals) {
    setup("synology", false);
    qv::remote& nas = connect("synology");
    auto docker = qv::discover(ctx_, nas);
    ASSERT_FALSE(docker) << *docker;
    EXPECT_EQ(docker.error().message(), kNoDocker);

    simnas::docker({"install"});
    simnas::docker({"daemon", "stop"});
    docker = qv::discover(ctx_, nas);
    ASSERT_FALSE(docker) << *docker;
    EXPECT_EQ(docker.error().message(), kDaemonDown);
    simnas::docker({"daemon", "start"});

    for (const char* processor : {"i686", "armv7l", "ppc64le"}) {
        simnas::docker({"processor", processor});
        docker = qv::discover(ctx_, nas);
        ASSERT_FALSE(docker) << *docker;
        EXPECT_EQ(docker.error().message(), kBadProcessor) << processor;
    }
    // Two names for the same 64-bit ARM architecture; both have to be accepted.
    for (const char* processor : {"aarch64", "arm64"}) {
        simnas::docker({"processor", processor});
        docker = qv::discover(ctx_, nas);
        EXPECT_TRUE(docker) << processor << ": " << docker.error().message();
    }
}

TEST_P(Inspection, SynologySharesAndFolders) {
    setup("synology");
    qv::remote& nas = connect("synology");

    // An empty path asks for the shares of the NAS instead of the folders below one.
    auto shares = qv::listFolders(ctx_, nas, qv::nasPlatform::synology, "");
    ASSERT_TRUE(shares) << shares.error().message();
    EXPECT_EQ(sorted(paths(*shares)),
              sorted({"/volume1/Filme", "/volume1/Fünfhundert", "/volume1/Groß", "/volume1/Leer",
                      "/volume1/Musik-Verweis", "/volume1/Website", "/volume2/Musik",
                      "/volume2/Serien"}));
    // "/volume1/" and "/volume2/" are nine characters long, so for /volume1/Filme the check reads
    // "/volume1/" + "Filme": name must be the last part of the path and nothing else.
    for (const auto& f : *shares)
        EXPECT_EQ(f.path, f.path.substr(0, 9) + f.name);

    auto films = qv::listFolders(ctx_, nas, qv::nasPlatform::synology, "/volume1/Filme");
    ASSERT_TRUE(films) << films.error().message();
    // The links Verweis and Zweitname are listed like folders, while the dangling link Kaputt and
    // the file liesmich.txt from the same folder are left out. Verweis is listed even though
    // opening it is refused, because it leads into another share.
    EXPECT_EQ(sorted(paths(*films)),
              sorted({"/volume1/Filme/Alpha", "/volume1/Filme/beta", "/volume1/Filme/gamma",
                      "/volume1/Filme/It's $HOME", "/volume1/Filme/Mit Leerzeichen",
                      "/volume1/Filme/Verweis", "/volume1/Filme/Zweitname"}));

    // The apostrophe and $HOME would both mean something to a shell if the path reached it
    // unquoted. A successful, empty answer shows that the name arrived intact and that an empty
    // folder is no error.
    auto odd = qv::listFolders(ctx_, nas, qv::nasPlatform::synology, "/volume1/Filme/It's $HOME");
    ASSERT_TRUE(odd) << odd.error().message();
    EXPECT_TRUE(odd->empty());
    auto blank =
        qv::listFolders(ctx_, nas, qv::nasPlatform::synology, "/volume1/Filme/Mit Leerzeichen");
    ASSERT_TRUE(blank) << blank.error().message();
    EXPECT_EQ(paths(*blank), std::vector<std::string>{"/volume1/Filme/Mit Leerzeichen/Teil 1"});

    auto empty = qv::listFolders(ctx_, nas, qv::nasPlatform::synology, "/volume1/Leer");
    ASSERT_TRUE(empty) << empty.error().message();
    EXPECT_TRUE(empty->empty());

    // Exactly 500 folders still come back complete. The larger folder after it is refused with
    // kTooMany as a whole instead of being returned shortened.
    auto five = qv::listFolders(ctx_, nas, qv::nasPlatform::synology, "/volume1/Fünfhundert");
    ASSERT_TRUE(five) << five.error().message();
    EXPECT_EQ(five->size(), 500u);
    auto big = qv::listFolders(ctx_, nas, qv::nasPlatform::synology, "/volume1/Groß");
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message(), kTooMany);
}

TEST_P(Inspection, SynologyRealPathChecks) {
    setup("synology");
    qv::remote& nas = connect("synology");
    struct Case {
        const char* path;
        std::string message;  // empty: accepted
    };
    const Case cases[] = {
        {"/volume1/Filme", ""},
        {"/volume1/Filme/Alpha", ""},
        {"/volume1/Filme/Zweitname", ""},        // a link inside its own share
        {"/volume1/Musik-Verweis", ""},          // a share that is itself a link to a share
        {"/volume1/Filme/Verweis", kOutside},    // a link into another share
        {"/volume1/Filme/Kaputt", kUnreadable},  // dangling link
        {"/volume1/Filme/liesmich.txt", kUnreadable},
        {"/volume1/Fehlt", kUnreadable},
    };
    for (const Case& c : cases) {
        auto got = qv::checkMedia(ctx_, nas, qv::nasPlatform::synology, c.path);
        if (c.message.empty()) {
            EXPECT_TRUE(got) << c.path << ": " << got.error().message();
        } else {
            ASSERT_FALSE(got) << c.path;
            EXPECT_EQ(got.error().message(), c.message) << c.path;
        }
    }
    // Listing applies the same bound as checkMedia(), so a link shown in its parent's listing
    // cannot be used to browse into another share.
    auto through = qv::listFolders(ctx_, nas, qv::nasPlatform::synology, "/volume1/Filme/Verweis");
    ASSERT_FALSE(through);
    EXPECT_EQ(through.error().message(), kOutside);
}

TEST_P(Inspection, QnapSharesAndRealPaths) {
    setup("qnap");
    qv::remote& nas = connect("qnap");
    auto shares = qv::listFolders(ctx_, nas, qv::nasPlatform::qnap, "");
    ASSERT_TRUE(shares) << shares.error().message();
    // The listing is wider than what may be chosen: Tief and USBDisk1 appear here, yet
    // checkMedia() refuses both with kOutside below.
    EXPECT_EQ(sorted(paths(*shares)),
              sorted({"/share/Multimedia", "/share/Public", "/share/Serien", "/share/Tief",
                      "/share/USBDisk1", "/share/ZFS530_DATA", "/share/external"}));

    struct Case {
        const char* path;
        std::string message;
    };
    const Case cases[] = {
        {"/share/Multimedia", ""},  // real path /share/CACHEDEV1_DATA/Multimedia
        {"/share/Multimedia/Filme/Alpha", ""},
        {"/share/Serien", ""},      // on a ZFS volume
        {"/share/Tief", kOutside},  // two levels below the data volume
        {"/share/USBDisk1", kOutside},
        {"/share/Multimedia/Filme/Verweis", kOutside},
    };
    for (const Case& c : cases) {
        auto got = qv::checkMedia(ctx_, nas, qv::nasPlatform::qnap, c.path);
        if (c.message.empty()) {
            EXPECT_TRUE(got) << c.path << ": " << got.error().message();
        } else {
            ASSERT_FALSE(got) << c.path;
            EXPECT_EQ(got.error().message(), c.message) << c.path;
        }
    }
    auto films = qv::listFolders(ctx_, nas, qv::nasPlatform::qnap, "/share/Multimedia/Filme");
    ASSERT_TRUE(films) << films.error().message();
    EXPECT_EQ(sorted(paths(*films)),
              sorted({"/share/Multimedia/Filme/Alpha", "/share/Multimedia/Filme/Verweis",
                      "/share/Multimedia/Filme/beta", "/share/Multimedia/Filme/gamma"}));
}

TEST_P(Inspection, QnapInstallRoot) {
    setup("qnap");
    qv::remote& nas = connect("qnap");
    qv::selection sel;
    sel.Movies = "/share/Multimedia/Filme";
    auto root = qv::resolveInstallRoot(ctx_, nas, qv::nasPlatform::qnap, sel);
    ASSERT_TRUE(root) << root.error().message();
    // The result is the real path on the data volume, not /share/Container, which is a link that
    // the next step replaces.
    EXPECT_EQ(*root, "/share/CACHEDEV1_DATA/Container/quorvia-helper");
    EXPECT_TRUE(qv::checkInstallRoot(ctx_, nas, qv::nasPlatform::qnap, *root));

    // A Container share that leads off the data volumes.
    ASSERT_EQ(simnas::exec("rm /share/Container && mkdir -p /share/external/Container && "
                           "ln -s /share/external/Container /share/Container")
                  .status,
              0);
    root = qv::resolveInstallRoot(ctx_, nas, qv::nasPlatform::qnap, sel);
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error().message(), kContainerElsewhere);
    // The root resolved earlier no longer passes through the link, so this call names the root by
    // way of /share/Container to meet the changed target.
    auto check =
        qv::checkInstallRoot(ctx_, nas, qv::nasPlatform::qnap, "/share/Container/quorvia-helper");
    ASSERT_FALSE(check);
    EXPECT_EQ(check.error().message(), kContainerElsewhere);
}

TEST_P(Inspection, QnapWithoutContainerShareUsesTheDataVolume) {
    setup("qnap-nocontainer");
    qv::remote& nas = connect("qnap");
    struct Case {
        const char* movies;
        const char* series;
        std::string want;  // root, or the message
        bool ok;
    };
    // The first chosen folder decides the volume. With no films the series folder puts the root on
    // ZFS530_DATA, but a film folder on USBDisk1 is refused even though the series lie on a
    // supported volume.
    const Case cases[] = {
        {"/share/Multimedia/Filme", "", "/share/CACHEDEV1_DATA/QuorviaHelper/quorvia-helper", true},
        {"", "/share/Serien/Staffel", "/share/ZFS530_DATA/QuorviaHelper/quorvia-helper", true},
        {"/share/USBDisk1", "/share/Multimedia", kVolumeUnsupported, false},
        {"/share/Tief", "", kVolumeUnsupported, false},
    };
    for (const Case& c : cases) {
        qv::selection sel;
        sel.Movies = c.movies;
        sel.Series = c.series;
        auto root = qv::resolveInstallRoot(ctx_, nas, qv::nasPlatform::qnap, sel);
        if (!c.ok) {
            ASSERT_FALSE(root) << *root;
            EXPECT_EQ(root.error().message(), c.want);
            continue;
        }
        ASSERT_TRUE(root) << root.error().message();
        EXPECT_EQ(*root, c.want);
        // Accepted before and after its QuorviaHelper folder exists.
        EXPECT_TRUE(qv::checkInstallRoot(ctx_, nas, qv::nasPlatform::qnap, *root));
        // Cuts off the last part: /share/CACHEDEV1_DATA/QuorviaHelper/quorvia-helper gives
        // /share/CACHEDEV1_DATA/QuorviaHelper. The install root itself therefore still does not
        // exist for the second check.
        const std::string parent = root->substr(0, root->rfind('/'));
        ASSERT_EQ(simnas::exec("mkdir -p " + simnas::quote(parent)).status, 0);
        EXPECT_TRUE(qv::checkInstallRoot(ctx_, nas, qv::nasPlatform::qnap, *root));
    }
}

TEST_P(Inspection, SynologyInstallRootChecks) {
    setup("synology");
    qv::remote& nas = connect("synology");
    // Worked out from the two paths alone, without asking the NAS. With films on volume1 and
    // series on volume2, the films' volume is used.
    const std::string root =
        qv::installRoot(qv::nasPlatform::synology, "/volume1/Filme", "/volume2/Serien");
    EXPECT_EQ(root, "/volume1/docker/quorvia-helper");
    EXPECT_TRUE(qv::checkInstallRoot(ctx_, nas, qv::nasPlatform::synology, root));

    ASSERT_EQ(simnas::exec("rmdir /volume1/docker").status, 0);
    EXPECT_TRUE(qv::checkInstallRoot(ctx_, nas, qv::nasPlatform::synology, root));

    // Depends on the rmdir above: with the docker folder still in place, ln would put the link
    // inside it instead of replacing it.
    ASSERT_EQ(simnas::exec("ln -s /volume2/docker /volume1/docker").status, 0);
    auto check = qv::checkInstallRoot(ctx_, nas, qv::nasPlatform::synology, root);
    ASSERT_FALSE(check);
    EXPECT_EQ(check.error().message(), kDockerElsewhere);
}

TEST_P(Inspection, ExistingInstallations) {
    setup("synology");
    connect("synology");
    const std::string docker = "/usr/local/bin/docker";
    const std::string root = "/volume1/docker/quorvia-helper";
    const qv::connectedNas connected{nas_, qv::nasPlatform::synology, qv::dockerCli(docker)};
    // Surveys the NAS anew at each call, always for the same root and port, so one arrangement
    // after another can be tried.
    auto check = [&] { return qv::surveyExisting(ctx_, connected, root, 9487); };

    simnas::docker({"container", "plex", "running", "0.0.0.0:32400->32400/tcp"});
    // 19487 ends in 9487 without being that port, so a plain text search for the port number would
    // wrongly report an installation here.
    simnas::docker({"container", "web", "running", "0.0.0.0:19487->80/tcp, [::]:19487->80/tcp"});
    auto none = check();
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_EQ(none->kind, qv::existingKind::none);

    // The link leads nowhere, and a test that follows links would call the root absent. It still
    // occupies the name, so it has to count as an existing installation.
    ASSERT_EQ(simnas::exec("ln -s /volume1/docker/weg " + root).status, 0);  // dangling
    auto got = check();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), kAlreadyInstalled);
    ASSERT_EQ(simnas::exec("rm " + root).status, 0);

    // The name differs in case from quorvia-helper and the container is not running; it counts all
    // the same. Each obstacle is removed before the next is set up, so each refusal has a single
    // cause.
    simnas::docker({"container", "Quorvia-Helper", "exited"});
    got = check();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), kAlreadyInstalled);
    ASSERT_EQ(simnas::exec("rm -r /var/lib/qvnas/docker/containers/Quorvia-Helper").status, 0);

    simnas::docker({"container", "proxy", "running", "0.0.0.0:9487->8080/tcp"});
    got = check();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), kAlreadyInstalled);
    ASSERT_EQ(simnas::exec("rm -r /var/lib/qvnas/docker/containers/proxy").status, 0);
    // plex and web are still there, so the refusals before this came from the obstacles that have
    // been removed.
    EXPECT_TRUE(check());

    // A failed container listing must be reported as a failure of its own and not be taken for a
    // NAS without an installation.
    simnas::docker({"fail", "ps"});
    got = check();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), kListingFailed);
}

// The helper's view judged from owner and mode, and the NAS's listening sockets, read by the
// NAS's own ls and shell through the login shell of the account.
TEST_P(Inspection, FolderModesAndListenersOnTheNas) {
    setup("synology");
    connect("synology");
    const std::string quoted = "/volume1/Filme/It's $HOME";
    // Inside the shell's double quotes the dollar sign needs a backslash, so the path is written
    // out again here; quoted holds the plain name as the functions under test receive it.
    ASSERT_EQ(simnas::exec("chown 1026:100 /volume1/Filme /volume1/Filme/Alpha \"" +
                           std::string("/volume1/Filme/It's \\$HOME") +
                           "\" && chmod 0770 /volume1/Filme && chmod 0700 /volume1/Filme/Alpha && "
                           "chmod 0750 \"/volume1/Filme/It's \\$HOME\"")
                  .status,
              0);
    struct Case {
        std::string folder;
        bool refused;
    };
    // The three refused folders lack read and enter rights for others, for example 0770 with owner
    // 1026 and group 100. beta passes although it lies below Filme with that mode, because the
    // named folder is judged and not its parents.
    const Case cases[] = {
        {"/volume1/Filme", true},
        {quoted, true},
        {"/volume1/Filme/Zweitname", true},  // a link: the mode of the folder it leads to
        {"/volume1/Filme/beta", false},      // root's own
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        const qv::Status st = qv::checkFolderModes(ctx_, *nas_, c.folder);
        EXPECT_EQ(st ? "" : st.error().message(),
                  c.refused ? qv::folderAccessMessage(c.folder).text() : "");
    }
    // Just the rights of others change here, owner and group stay, and that is enough for the
    // folder to be accepted.
    ASSERT_EQ(simnas::exec("chmod 0755 /volume1/Filme").status, 0);
    EXPECT_TRUE(qv::checkFolderModes(ctx_, *nas_, "/volume1/Filme"));

    // A program of the NAS on one port, over IPv6 and IPv4 alike.
    const std::string pid =
        simnas::exec(
            "node -e \"require('net').createServer().listen(10125,'::')\" >/dev/null "
            "2>&1 & echo $!")
            .output;
    // The program needs a moment to start, so the socket table is read up to 100 times, 100 ms
    // apart, about ten seconds in all. A socket bound to :: is listed in tcp6, not in tcp.
    bool listening = false;
    for (int i = 0; i < 100 && !listening; ++i) {
        listening = qv::listeningPorts(simnas::exec("cat /proc/net/tcp6").output).contains(10125);
        if (!listening)
            std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(listening);
    const qv::Status taken = qv::checkPortFree(ctx_, *nas_, 10125);
    ASSERT_FALSE(taken);
    EXPECT_TRUE(taken.error().is(qv::ErrorKind::PortTaken));
    EXPECT_EQ(taken.error().wording(), qv::portTakenMessage(10125));
    // The neighbouring port shows that the refusal concerned port 10125 itself. In the next line
    // the same occupied port passes because the last argument is true.
    EXPECT_TRUE(qv::checkPortFree(ctx_, *nas_, 10126));
    EXPECT_TRUE(qv::checkPortFree(ctx_, *nas_, 10125, true));
    (void)simnas::exec("kill " + pid);
}

// Without an instantiation gtest would run none of the TEST_P cases.
INSTANTIATE_TEST_SUITE_P(Accounts, Inspection, testing::Values(Account::SudoAdmin, Account::Root),
                         accountName);

}  // namespace
