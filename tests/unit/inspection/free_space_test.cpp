// Free space before the installation writes anything: df output as GNU and BusyBox print it, the
// needs, the verdict, the folder walk of the probe in real shells, and the probes on a scripted
// NAS.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/shell.hpp"
#include "inspection/free_space.hpp"
#include "support/fake_remote.hpp"

namespace {

// Follows the space check from raw text to verdict: df output is parsed into file system, free KiB
// and mount point, the needs are worked out in bytes, and the two are compared into a shortage
// sentence or nothing. Units change on the way, so many cases sit right on a limit. When install
// root and Docker's root share a file system their needs add up, which makes recognising a shared
// one part of the verdict. A figure that could not be obtained does not stop the installation;
// only a proven shortage does. The last test runs the whole chain and checks which probes are
// sent.
constexpr std::uint64_t kMiB = 1048576;

// Builds the sentence from template and values, so comparing it checks the two figures and not
// just the finished text.
qv::sentence message(std::int64_t needMB, std::int64_t freeMB) {
    return qv::sentence(qv::kShortOfSpaceTemplate, {{"needed", needMB}, {"free", freeMB}});
}

// The middle value is in KiB, the unit of df -k, not in bytes like the needs.
qv::dfLine line(std::string fs, std::uint64_t kib, std::string mount) {
    return {std::move(fs), kib, std::move(mount)};
}

}  // namespace

TEST(FreeSpace, DfOutputIsRead) {
    struct Case {
        const char* what;
        std::string output;
        std::optional<qv::dfLine> want;
    };
    // The header's language does not matter, but the figures must be plain numbers: "600G" gives
    // no result rather than 600. Names and mount points may contain blanks, so in "//nas/Meine
    // Filme  1000  400  600  40% /mnt/Meine Filme" the run of figures marks where the name ends,
    // and the third one, 600, is the free space. A long name may push its figures to the next
    // line. The twenty-digit figure exceeds 64 bits and must be rejected, not wrapped into a small
    // number.
    const Case cases[] = {
        {"GNU",
         "Filesystem     1024-blocks     Used Available Capacity Mounted on\n"
         "/dev/md2       3840656592 12345678 3828310914       1% /volume1\n",
         line("/dev/md2", 3828310914u, "/volume1")},
        {"BusyBox",
         "Filesystem           1024-blocks    Used Available Capacity Mounted on\n"
         "/dev/mapper/cachedev_0 4096 0 4096   0% /share/CACHEDEV1_DATA\n",
         line("/dev/mapper/cachedev_0", 4096, "/share/CACHEDEV1_DATA")},
        {"German header, blanks in the name and the mount point",
         "Dateisystem    1024-Blöcke Benutzt Verfügbar Kapazität Eingehängt auf\n"
         "//nas/Meine Filme  1000  400  600  40% /mnt/Meine Filme\n",
         line("//nas/Meine Filme", 600, "/mnt/Meine Filme")},
        {"capacity unknown",
         "Filesystem 1024-blocks Used Available Capacity Mounted on\n"
         "tmpfs 0 0 0 - /run/x\n",
         line("tmpfs", 0, "/run/x")},
        {"figures on a line of their own after a long name",
         "Filesystem 1024-blocks Used Available Capacity Mounted on\n"
         "/dev/mapper/vg1000-lv_with_a_very_long_name\n"
         "  100 50 50 50% /volume1\n",
         line("/dev/mapper/vg1000-lv_with_a_very_long_name", 50, "/volume1")},
        {"header only", "Filesystem 1024-blocks Used Available Capacity Mounted on\n",
         std::nullopt},
        {"an error instead", "df: /volume9: No such file or directory\n", std::nullopt},
        {"empty", "", std::nullopt},
        {"negative figure",
         "Filesystem 1024-blocks Used Available Capacity Mounted on\n/dev/x 10 20 -10 200% /v\n",
         std::nullopt},
        {"figure beyond any disk",
         "Filesystem 1024-blocks Used Available Capacity Mounted on\n"
         "/dev/x 1 1 99999999999999999999 1% /v\n",
         std::nullopt},
        {"no mount point",
         "Filesystem 1024-blocks Used Available Capacity Mounted on\n/dev/x 10 5 5 50%\n",
         std::nullopt},
        {"sizes in other units",
         "Filesystem Size Used Avail Use% Mounted on\n/dev/x 1.8T 1.2T 600G 67% /v\n",
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto got = qv::parseDf(c.output);
        // Stops on a mismatch, so that the block below may read both values.
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (got) {
            EXPECT_EQ(got->Filesystem, c.want->Filesystem);
            EXPECT_EQ(got->AvailableKiB, c.want->AvailableKiB);
            EXPECT_EQ(got->MountedOn, c.want->MountedOn);
        }
    }
}

TEST(FreeSpace, SameFileSystem) {
    struct Case {
        const char* what;
        qv::dfLine a, b;
        bool same;
    };
    // Either the mount point or the device may show that two lines mean the same space. The name
    // "tmpfs" is no such proof: unrelated mounts share it, and adding up their needs could report
    // a shortage that does not exist.
    const Case cases[] = {
        {"one mount point", line("/dev/md2", 1, "/volume1"), line("/dev/md2", 1, "/volume1"), true},
        {"one device mounted twice", line("/dev/md2", 1, "/volume1"),
         line("/dev/md2", 1, "/volume1/@docker"), true},
        {"two volumes", line("/dev/md2", 1, "/volume1"), line("/dev/md3", 1, "/volume2"), false},
        {"two tmpfs mounts", line("tmpfs", 1, "/volume1"), line("tmpfs", 1, "/var/lib/docker"),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(qv::sameFileSystem(c.a, c.b), c.same);
    }
}

TEST(FreeSpace, DockerRootFromInfo) {
    EXPECT_EQ(qv::dockerRootFrom("/volume1/@docker\n"), "/volume1/@docker");
    // Docker may print warnings before the answer, so the path is looked for among the lines and
    // trimmed.
    EXPECT_EQ(qv::dockerRootFrom("WARNING: No swap limit support\n  /var/lib/docker  \n"),
              "/var/lib/docker");
    // A template error is text as well, but holds no line that is a path, and so yields no root.
    EXPECT_EQ(qv::dockerRootFrom("template: :1:2: executing \"\" at <.DockerRootDir>\n"), "");
    EXPECT_EQ(qv::dockerRootFrom(""), "");
}

TEST(FreeSpace, Needs) {
    // Small packages still ask for 16 MB in the install root; the build path needs no Docker room.
    const qv::spaceNeeds small = qv::neededSpace(300000, 0);
    EXPECT_EQ(small.InstallRoot, 16 * kMiB);
    EXPECT_EQ(small.Docker, 0u);
    // The shipped image: package and image file with 10 % to spare; twice the image for Docker.
    const qv::spaceNeeds shipped = qv::neededSpace(20 * kMiB, 480953990);
    // Adding 9 before dividing by 10 rounds the spare tenth up. Here 20971520 + 480953990 =
    // 501925510, and a tenth of that is 50192551.
    EXPECT_EQ(shipped.InstallRoot, (20 * kMiB + 480953990) + (20 * kMiB + 480953990 + 9) / 10);
    EXPECT_EQ(shipped.Docker, 2u * 480953990);
}

TEST(FreeSpace, Verdict) {
    // The needs are in bytes: 100 MB for the install root, 200 MB for Docker.
    const qv::spaceNeeds needs{100 * kMiB, 200 * kMiB};
    // Turns megabytes into the KiB that df reports, for example 100 into 102400.
    const auto kib = [](std::uint64_t mib) { return mib * 1024; };
    struct Case {
        const char* what;
        std::optional<qv::dfLine> root, docker;
        std::optional<qv::sentence> want;
    };
    // Exactly enough is enough, as "both roomy" shows. The second case is one KiB short, 102399 of
    // 102400, and reports 99 free because that figure is rounded down. On one file system 250
    // would cover either need alone but not 100 + 200 = 300. A missing figure counts as no
    // objection, yet the other one is still judged.
    const Case cases[] = {
        {"both roomy", line("/dev/md2", kib(100), "/volume1"), line("/dev/md3", kib(200), "/v2"),
         std::nullopt},
        {"install root short", line("/dev/md2", kib(99) + 1023, "/volume1"),
         line("/dev/md3", kib(900), "/v2"), message(100, 99)},
        {"Docker's root short", line("/dev/md2", kib(900), "/volume1"),
         line("/dev/md3", kib(150), "/v2"), message(200, 150)},
        {"one file system: the needs add up", line("/dev/md2", kib(250), "/volume1"),
         line("/dev/md2", kib(250), "/volume1"), message(300, 250)},
        {"one file system with room for both", line("/dev/md2", kib(300), "/volume1"),
         line("/dev/md2", kib(300), "/volume1"), std::nullopt},
        {"no figures", std::nullopt, std::nullopt, std::nullopt},
        {"only Docker's figure, short", std::nullopt, line("/dev/md3", kib(1), "/v2"),
         message(200, 1)},
        {"only the install root's figure, short", line("/dev/md2", 0, "/volume1"), std::nullopt,
         message(100, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(qv::spaceShortage(needs, c.root, c.docker), c.want);
    }
    // Without an image nothing goes to Docker's root, even when it shares the file system.
    EXPECT_EQ(qv::spaceShortage({16 * kMiB, 0}, line("/dev/md2", kib(16), "/volume1"),
                                line("/dev/md2", kib(16), "/volume1")),
              std::nullopt);
}

TEST(FreeSpace, MessageFiguresInWholeMegabytes) {
    // The need is rounded up and the free space down, so the sentence never shows a need that
    // looks covered. One byte over 16 MB becomes 17, and one byte under 1 MB becomes 0.
    EXPECT_EQ(qv::spaceMessage(16 * kMiB + 1, kMiB - 1), message(17, 0));
    // 480953990 bytes are about 458.7 MB, hence 459.
    EXPECT_EQ(qv::spaceMessage(480953990, 300 * kMiB), message(459, 300));
}

// The walk to the nearest existing folder in each NAS shell, with a df stand-in that prints the
// folder it was given.
TEST(FreeSpace, ProbeWalksUpToTheNearestExistingFolder) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("qv-df-" + std::to_string(::getpid()));
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "it's a share");
    {
        std::ofstream df(dir / "bin" / "df");
        df << "#!/bin/sh\nprintf '%s|' \"$@\"\n";
    }
    // Without the execute bit the shell would skip this file and find the real df further along
    // the path.
    fs::permissions(dir / "bin" / "df", fs::perms::owner_all);
    struct Case {
        const char* what;
        std::string root;
        std::string walkedTo;
    };
    const std::string share = (dir / "it's a share").string();
    // The walk has to end at a folder, not merely at something that exists, so the file on the way
    // is left behind for its parent. The last two cases make sure that it stops at "/" instead of
    // running on.
    const Case cases[] = {
        {"parent exists", share + "/quorvia-helper", share},
        {"three levels missing", share + "/docker/apps/x/quorvia-helper", share},
        {"a file on the way is passed over", share + "/file/quorvia-helper", share},
        {"right below the root", "/quorvia-helper", "/"},
        {"nothing but the root exists", "/qv-missing-" + std::to_string(::getpid()) + "/a/b", "/"},
    };
    { std::ofstream(dir / "it's a share" / "file") << "x"; }
    // The last entry is a program with an argument, so it goes into the command line unquoted.
    for (const char* shell : {"/bin/bash", "/usr/bin/dash", "/usr/bin/busybox ash"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(shell) + ": " + c.what);
            const std::string probe = qv::installRootSpaceProbe(c.root);
            const std::string line = "PATH=" + qv::shellQuote((dir / "bin").string()) + ":$PATH " +
                                     shell + " -c " + qv::shellQuote(probe);
            FILE* p = ::popen(line.c_str(), "r");
            ASSERT_NE(p, nullptr);
            std::string out;
            std::array<char, 4096> buf;
            for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), p)) > 0;)
                out.append(buf.data(), n);
            EXPECT_EQ(::pclose(p), 0);
            // The full text is compared, so this also shows that df ran once, with the options -Pk
            // as one argument and the folder as the other.
            EXPECT_EQ(out, "-Pk|" + c.walkedTo + "|");
        }
    }
    // A relative root gives no command at all.
    EXPECT_EQ(qv::installRootSpaceProbe("relative/quorvia-helper"), "");
    fs::remove_all(dir);
}

TEST(FreeSpace, ProbesOnTheNas) {
    const std::string root = "/volume1/docker/quorvia-helper";
    const std::string rootProbe = qv::installRootSpaceProbe(root);
    const std::string info = "'/usr/bin/docker' 'info' '--format' '{{.DockerRootDir}}'";
    // This path comes from the docker info answer, so the command can only be sent after that
    // answer was read.
    const std::string dockerProbe = "df -Pk '/volume1/@docker'";
    const std::string header = "Filesystem 1024-blocks Used Available Capacity Mounted on\n";
    // About 9765 MB free here, and less than 1 MB in the next answer. With a 5 MB package and a
    // 100 MB image the needs come to 115.5 + 200 MB on the shared /dev/md2, so the first is ample
    // and the second short, even for the 16 MB floor of the build path.
    const qv::RunResult roomy = ok(header + "/dev/md2 9999999 1 9999998 1% /volume1\n");
    const qv::RunResult full = ok(header + "/dev/md2 9999999 9999000 999 99% /volume1\n");
    struct Case {
        const char* what;
        std::uint64_t image;
        qv::RunResult rootDf, dockerInfo, dockerDf;
        bool stops;
        std::vector<std::string> commands;
    };
    // Doubt lets the installation go on: a failed df, unreadable output and a lost connection do
    // not stop it. Docker's df is sent only when info gave a path. In the case with the unreadable
    // root its prepared answer is a full disk, so asking for it anyway would wrongly stop the
    // check.
    const Case cases[] = {
        {"roomy, prebuilt",
         100 * kMiB,
         roomy,
         ok("/volume1/@docker\n"),
         roomy,
         false,
         {rootProbe, info, dockerProbe}},
        {"full, prebuilt",
         100 * kMiB,
         full,
         ok("/volume1/@docker\n"),
         full,
         true,
         {rootProbe, info, dockerProbe}},
        {"full, build path: Docker's root is not asked",
         0,
         full,
         ok(""),
         ok(""),
         true,
         {rootProbe}},
        {"df fails everywhere",
         100 * kMiB,
         failed("sh: df: not found", 127),
         ok("/volume1/@docker\n"),
         failed("sh: df: not found", 127),
         false,
         {rootProbe, info, dockerProbe}},
        {"df prints what cannot be read",
         100 * kMiB,
         ok("1.8T\n"),
         ok("/volume1/@docker\n"),
         ok("?"),
         false,
         {rootProbe, info, dockerProbe}},
        {"docker info fails, the install root is still judged",
         100 * kMiB,
         full,
         failed("Cannot connect to the Docker daemon", 1),
         roomy,
         true,
         {rootProbe, info}},
        {"Docker's root unreadable, roomy install root",
         100 * kMiB,
         roomy,
         ok("WARNING: x\n"),
         full,
         false,
         {rootProbe, info}},
        {"connection lost", 100 * kMiB, lost(), lost(), lost(), false, {rootProbe, info}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeRemote nas;
        // All three answers are registered for each case, including ones that should not be
        // needed; an extra probe then shows up in the list of commands.
        nas.on(rootProbe, c.rootDf);
        nas.on(info, c.dockerInfo);
        nas.on(dockerProbe, c.dockerDf);
        const qv::Status st = qv::checkFreeSpace({}, connectedTo(nas), root, 5 * kMiB, c.image);
        EXPECT_EQ(!st, c.stops);
        if (!st) {
            // Only the template is compared, as the figures have their own tests above.
            EXPECT_EQ(st.error().wording().Template, qv::kShortOfSpaceTemplate);
        }
        // Compares the whole list, so order and number of the probes count too.
        EXPECT_EQ(nas.commands(), c.commands);
    }
}
