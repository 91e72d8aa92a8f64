// Volume arguments, command lines, the mirror address probe and the container start arguments.
#include <gtest/gtest.h>

#include "core/settings.hpp"
#include "core/shell.hpp"
#include "install/container_args.hpp"
#include "support/fake_remote.hpp"
#include "support/plan.hpp"

// Empty folders never reach the mounts: a plan refuses them, and one without any folder.
TEST(ContainerArgs, MountArgsInFolderOrderWithoutEmpties) {
    // Expected order: the movie folders as listed, then the series folders. The container path
    // drops the volume and keeps the rest, so "/volume1/Kinder/Serien" becomes
    // "/media/Kinder/Serien", two levels deep. Each mount ends in ":ro", so the container cannot
    // write to the media.
    qv::selection s;
    s.Port = 9487;
    s.MovieFolders = {"/volume1/Filme", "/volume2/Dokus"};
    s.SeriesFolders = {"/volume1/Kinder/Serien"};
    EXPECT_EQ(qv::mountArgs(makePlan(s)),
              (std::vector<std::string>{"--volume", "/volume1/Filme:/media/Filme:ro", "--volume",
                                        "/volume2/Dokus:/media/Dokus:ro", "--volume",
                                        "/volume1/Kinder/Serien:/media/Kinder/Serien:ro"}));
    // The single Series field alone must give a mount too, and on qnap it is "/share" that is
    // dropped: "/share/Serien" becomes "/media/Serien".
    qv::selection q;
    q.Port = 9487;
    q.Series = "/share/Serien";
    EXPECT_EQ(qv::mountArgs(makePlan(q, {.platform = "qnap"})),
              (std::vector<std::string>{"--volume", "/share/Serien:/media/Serien:ro"}));

    // A copy of s, which made a plan above, with one empty string between two good folders, so
    // only that string can be the reason for the refusal.
    qv::selection withEmpty = s;
    withEmpty.MovieFolders = {"/volume1/Filme", "", "/volume2/Dokus"};
    qv::selection none;
    none.Port = 9487;
    // installPlan::make is called directly because its result has to be seen as refused. Both
    // selections hold the valid port 9487, which leaves the folders as the cause.
    for (const qv::selection& refused : {withEmpty, none}) {
        EXPECT_FALSE(qv::installPlan::make(refused, {.platform = qv::nasPlatform::ugreen,
                                                     .host = "nas.local",
                                                     .images = nullptr,
                                                     .token = std::string(64, 'a')}));
    }
}

TEST(ContainerArgs, CommandArgsQuoteEveryArgument) {
    // A single quote cannot stand inside single quotes in a shell, so the quoting closes, adds the
    // quote in double quotes and opens again: it's becomes 'it' then "'" then 's', which the shell
    // joins into one word.
    EXPECT_EQ(qv::commandArgs({"a b", "it's"}), "'a b' 'it'\"'\"'s'");
    // No arguments and one empty argument must stay different: the first gives an empty text, the
    // second a pair of quotes, without which the shell would drop the argument and shift those
    // after it.
    EXPECT_EQ(qv::commandArgs({}), "");
    EXPECT_EQ(qv::commandArgs({""}), "''");
}

// The lines are read from the top. The first whose second field is exactly STREAM and whose first
// field is a public IPv4 address gives the result; lines that fail either test are passed over and
// do not end the search.
TEST(ContainerArgs, AddressProbeLineRules) {
    struct Case {
        const char* what;
        std::string output;
        // Empty when no line qualifies, which the callers of the probe must take as "no address
        // known".
        std::string address;
    };
    const Case cases[] = {
        {"first stream line wins",
         "151.101.2.132   STREAM deb.debian.org\n151.101.2.132   DGRAM\n"
         "151.101.66.132  STREAM\n",
         "151.101.2.132"},
        {"other kinds never used even first",
         "151.101.2.1 DGRAM\n151.101.2.2 RAW\n151.101.2.3 STREAM x\n", "151.101.2.3"},
        {"private and loopback skipped",
         "10.1.2.3 STREAM\n172.16.0.1 STREAM\n192.168.1.1 STREAM\n127.0.0.1 STREAM\n"
         "169.254.1.1 STREAM\n224.0.0.1 STREAM\n255.255.255.255 STREAM\n0.0.0.0 STREAM\n"
         "172.32.0.1 STREAM\n",
         "172.32.0.1"},
        {"only private", "192.168.0.10 STREAM deb\n10.0.0.1 STREAM\n", ""},
        {"not an address skipped",
         "deb.debian.org STREAM\n::1 STREAM\n1.2.3 STREAM\n"
         "8.8.8.8\tSTREAM\n",
         "8.8.8.8"},
        {"one field", "8.8.8.8\n", ""},
        {"kind must match exactly", "8.8.8.8 stream\n8.8.4.4 STREAMS\n", ""},
        {"leading blanks and CRLF", "  8.8.4.4   STREAM\r\n", "8.8.4.4"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(qv::firstPublicStreamAddress(c.output), c.address);
    }
}

TEST(ContainerArgs, RepositoryHostProbe) {
    // The exact text matters, since the run sends it to the NAS's shell. It ends with status 0
    // both without getent (an if whose condition fails) and when getent finds nothing (the "||
    // true"), so a missing address does not look like a failed command. The host name is quoted.
    const std::string probe =
        "if command -v getent >/dev/null 2>&1; then getent ahostsv4 'deb.debian.org' || true; fi";
    {
        FakeRemote nas;
        nas.on(probe, ok("10.0.0.1 STREAM\n151.101.2.132 STREAM deb.debian.org\n"));
        EXPECT_EQ(qv::buildRepositoryHostArgs({}, nas, "deb.debian.org"),
                  (std::vector<std::string>{"--add-host", "deb.debian.org:151.101.2.132"}));
        // One probe and no other command is sent.
        EXPECT_EQ(nas.commands(), std::vector<std::string>{probe});
    }
    {
        FakeRemote nas;
        // Even a probe that fails outright only leaves the arguments out; the function has no
        // error to hand on, so the address stays an optional help.
        nas.on(probe, failed("", 127));
        EXPECT_TRUE(qv::buildRepositoryHostArgs({}, nas, "deb.debian.org").empty());
    }
    {
        FakeRemote nas;  // no getent: empty output
        nas.on(probe, ok(""));
        EXPECT_TRUE(qv::buildRepositoryHostArgs({}, nas, "deb.debian.org").empty());
    }
    {
        FakeRemote nas;  // no mirror configured: no probe at all
        EXPECT_TRUE(qv::buildRepositoryHostArgs({}, nas, "").empty());
        EXPECT_TRUE(nas.commands().empty());
    }
}

namespace {

// Fills only the list fields. The single fields Movies and Series stay at their defaults, so a row
// that needs one of them has to set it afterwards.
qv::selection choose(std::int64_t port, std::vector<std::string> movies,
                     std::vector<std::string> series) {
    qv::selection s;
    s.Port = port;
    s.MovieFolders = std::move(movies);
    s.SeriesFolders = std::move(series);
    return s;
}

}  // namespace

// The one place where the whole docker run argument list is written out, for every kind of
// installation the other suites run: build path and prebuilt image, with and without the render
// device, on each make of NAS. Those suites check only that their run started the container with
// the list of its plan, and the property they are about.
TEST(ContainerArgs, StartArgumentsGoldenTable) {
    // Built from the settings, so a new version does not break the table, while the other
    // arguments are spelled out and a change to them has to be made here as well.
    const std::string label =
        std::string(qv::settings::installerLabel) + "=" + std::string(qv::settings::version);
    // The image name is an input of containerStartArgs and comes back unchanged as the last
    // argument, so this literal need not follow the version in the settings.
    const std::string tag = "quorvia-helper:0.8.8-installer2";
    const std::string image = "sha256:" + std::string(64, 'd');
    // The fixed head after "run"; then --publish, --env-file and the data volume follow.
    const std::vector<std::string> head = {"run",
                                           "-d",
                                           "--name",
                                           "quorvia-helper",
                                           "--label",
                                           label,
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
                                           "no-new-privileges:true"};
    // One installation: the inputs of the plan, what the survey found, and the arguments that
    // differ between rows.
    struct Case {
        const char* name;
        std::string platform;
        std::string docker;
        qv::selection sel;
        std::string root;  // the install root the run resolved
        // Empty means no render device, and then the list must hold no "--device" at all, not one
        // with an empty value.
        std::string device;
        // A build tag or an image ID; it has to come last, because docker run takes whatever
        // follows the image as the command for the container.
        std::string image;
        std::vector<std::string> tail;  // after docker and the fixed head
    };
    // Only the host side of the port follows the selection: 12345 gives "12345:9487", since the
    // helper's port inside the container stays the same. The device stands between the data volume
    // and the media mounts. The order is part of the comparison, so moving an option in the code
    // means changing each row.
    const Case cases[] = {
        {"prebuilt with render device",
         "ugreen",
         "/usr/bin/docker",
         choose(12345, {"/volume1/Filme"}, {"/volume1/Serien"}),
         "/volume1/docker/quorvia-helper",
         "/dev/dri/renderD128",
         "sha256:abc",
         {"--publish", "12345:9487", "--env-file", "/volume1/docker/quorvia-helper/helper.env",
          "--volume", "/volume1/docker/quorvia-helper/data:/data", "--device",
          "/dev/dri/renderD128:/dev/dri/renderD128:rwm", "--volume",
          "/volume1/Filme:/media/Filme:ro", "--volume", "/volume1/Serien:/media/Serien:ro",
          "sha256:abc"}},
        {"build path",
         "ugreen",
         "/usr/bin/docker",
         choose(12345, {"/volume1/Filme"}, {"/volume1/Serien"}),
         "/volume1/docker/quorvia-helper",
         "",
         tag,
         {"--publish", "12345:9487", "--env-file", "/volume1/docker/quorvia-helper/helper.env",
          "--volume", "/volume1/docker/quorvia-helper/data:/data", "--volume",
          "/volume1/Filme:/media/Filme:ro", "--volume", "/volume1/Serien:/media/Serien:ro", tag}},
        {"build path, older single movies field, other docker",
         "ugreen",
         "/usr/local/bin/docker",
         [] {
             // The single Movies field with an empty movie list must give the same mount as the
             // list form in the row above; a lambda sets it because choose fills only the lists.
             qv::selection s = choose(9487, {}, {"/volume1/Serien"});
             s.Movies = "/volume1/Filme";
             return s;
         }(),
         "/volume1/docker/quorvia-helper",
         "",
         tag,
         {"--publish", "9487:9487", "--env-file", "/volume1/docker/quorvia-helper/helper.env",
          "--volume", "/volume1/docker/quorvia-helper/data:/data", "--volume",
          "/volume1/Filme:/media/Filme:ro", "--volume", "/volume1/Serien:/media/Serien:ro", tag}},
        {"build path, folders on two volumes",
         "ugreen",
         "/usr/bin/docker",
         choose(9487, {"/volume1/Filme"}, {"/volume2/Serien"}),
         "/volume1/docker/quorvia-helper",
         "",
         tag,
         {"--publish", "9487:9487", "--env-file", "/volume1/docker/quorvia-helper/helper.env",
          "--volume", "/volume1/docker/quorvia-helper/data:/data", "--volume",
          "/volume1/Filme:/media/Filme:ro", "--volume", "/volume2/Serien:/media/Serien:ro", tag}},
        {"prebuilt, movies only, no render device",
         "ugreen",
         "/usr/bin/docker",
         choose(9487, {"/volume1/Filme"}, {}),
         "/volume1/docker/quorvia-helper",
         "",
         image,
         {"--publish", "9487:9487", "--env-file", "/volume1/docker/quorvia-helper/helper.env",
          "--volume", "/volume1/docker/quorvia-helper/data:/data", "--volume",
          "/volume1/Filme:/media/Filme:ro", image}},
        {"prebuilt, movies only, render device",
         "ugreen",
         "/usr/bin/docker",
         choose(9487, {"/volume1/Filme"}, {}),
         "/volume1/docker/quorvia-helper",
         "/dev/dri/renderD128",
         image,
         {"--publish", "9487:9487", "--env-file", "/volume1/docker/quorvia-helper/helper.env",
          "--volume", "/volume1/docker/quorvia-helper/data:/data", "--device",
          "/dev/dri/renderD128:/dev/dri/renderD128:rwm", "--volume",
          "/volume1/Filme:/media/Filme:ro", image}},
        {"prebuilt on synology",
         "synology",
         "/usr/local/bin/docker",
         choose(9487, {"/volume1/Filme"}, {}),
         "/volume1/docker/quorvia-helper",
         "",
         image,
         {"--publish", "9487:9487", "--env-file", "/volume1/docker/quorvia-helper/helper.env",
          "--volume", "/volume1/docker/quorvia-helper/data:/data", "--volume",
          "/volume1/Filme:/media/Filme:ro", image}},
        {"prebuilt on qnap, root on the data volume",
         "qnap",
         "/share/CACHEDEV1_DATA/.qpkg/container-station/bin/docker",
         choose(9487, {"/share/Multimedia"}, {}),
         "/share/CACHEDEV1_DATA/QuorviaHelper/quorvia-helper",
         "",
         image,
         {"--publish", "9487:9487", "--env-file",
          "/share/CACHEDEV1_DATA/QuorviaHelper/quorvia-helper/helper.env", "--volume",
          "/share/CACHEDEV1_DATA/QuorviaHelper/quorvia-helper/data:/data", "--volume",
          "/share/Multimedia:/media/Multimedia:ro", image}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The plan supplies the port and the media folders only; it is made for the row's platform
        // because the rules for folder paths depend on it.
        const qv::installPlan plan = makePlan(c.sel, {.platform = c.platform});
        // The env file and the data volume follow this root, not the plan's default one. The qnap
        // row shows it: both lie under "/share/CACHEDEV1_DATA/QuorviaHelper/quorvia-helper".
        const qv::surveyFindings found{.installRoot = c.root, .renderDevice = c.device};
        // The docker program itself is the first element, so the list is a complete command line;
        // the fixed head and the row's tail follow it.
        std::vector<std::string> expected = {c.docker};
        expected.insert(expected.end(), head.begin(), head.end());
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(qv::containerStartArgs(qv::dockerCli(c.docker), plan, found, c.image), expected);
    }
}
