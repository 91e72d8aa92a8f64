// Volume arguments, command lines, the mirror address probe and the container start arguments.
#include <gtest/gtest.h>

#include "core/settings.hpp"
#include "core/shell.hpp"
#include "install/container_args.hpp"
#include "support/fake_remote.hpp"

TEST(ContainerArgs, MountArgsInFolderOrderSkippingEmpties) {
    qv::selection s;
    s.MovieFolders = {"/volume1/Filme", "", "/volume2/Dokus"};
    s.SeriesFolders = {"/volume1/Kinder/Serien"};
    EXPECT_EQ(qv::mountArgs("ugreen", s),
              (std::vector<std::string>{"--volume", "/volume1/Filme:/media/Filme:ro", "--volume",
                                        "/volume2/Dokus:/media/Dokus:ro", "--volume",
                                        "/volume1/Kinder/Serien:/media/Kinder/Serien:ro"}));
    qv::selection q;
    q.Series = "/share/Serien";
    EXPECT_EQ(qv::mountArgs("qnap", q),
              (std::vector<std::string>{"--volume", "/share/Serien:/media/Serien:ro"}));
    EXPECT_TRUE(qv::mountArgs("ugreen", qv::selection{}).empty());
}

TEST(ContainerArgs, CommandArgsQuoteEveryArgument) {
    EXPECT_EQ(qv::commandArgs({"a b", "it's"}), "'a b' 'it'\"'\"'s'");
    EXPECT_EQ(qv::commandArgs({}), "");
    EXPECT_EQ(qv::commandArgs({""}), "''");
}

TEST(ContainerArgs, AddressProbeLineRules) {
    struct Case {
        const char* what;
        std::string output;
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
    const std::string probe =
        "if command -v getent >/dev/null 2>&1; then getent ahostsv4 'deb.debian.org' || true; fi";
    {
        FakeRemote nas;
        nas.on(probe, ok("10.0.0.1 STREAM\n151.101.2.132 STREAM deb.debian.org\n"));
        EXPECT_EQ(qv::buildRepositoryHostArgs({}, nas, "deb.debian.org"),
                  (std::vector<std::string>{"--add-host", "deb.debian.org:151.101.2.132"}));
        EXPECT_EQ(nas.commands(), std::vector<std::string>{probe});
    }
    {
        FakeRemote nas;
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

TEST(ContainerArgs, StartArgumentsInOrder) {
    qv::pairing p;
    p.Platform = "ugreen";
    p.Project = "/volume1/docker/quorvia-helper";
    p.RenderDevice = "/dev/dri/renderD128";
    qv::selection s;
    s.Port = 12345;
    s.MovieFolders = {"/volume1/Filme"};
    s.SeriesFolders = {"/volume1/Serien"};
    const std::string label = std::string(qv::settings::installerLabel) + "=0.4.4";
    std::vector<std::string> expected = {"/usr/bin/docker",
                                         "run",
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
                                         "no-new-privileges:true",
                                         "--publish",
                                         "12345:9487",
                                         "--env-file",
                                         "/volume1/docker/quorvia-helper/helper.env",
                                         "--volume",
                                         "/volume1/docker/quorvia-helper/data:/data",
                                         "--device",
                                         "/dev/dri/renderD128:/dev/dri/renderD128:rwm",
                                         "--volume",
                                         "/volume1/Filme:/media/Filme:ro",
                                         "--volume",
                                         "/volume1/Serien:/media/Serien:ro",
                                         "sha256:abc"};
    EXPECT_EQ(qv::containerStartArgs("/usr/bin/docker", p, s, "sha256:abc"), expected);

    p.RenderDevice.clear();
    expected.erase(expected.begin() + 24, expected.begin() + 26);
    expected.back() = "quorvia-helper:0.8.8-installer2";
    EXPECT_EQ(qv::containerStartArgs("/usr/bin/docker", p, s, "quorvia-helper:0.8.8-installer2"),
              expected);
}
