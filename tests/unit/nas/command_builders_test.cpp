// The path, file and probe builders: the command lines the NAS must receive byte for byte, every
// value through the one quoting rule, and the two ancestor walks told apart in real shells.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "nas/docker_cli.hpp"
#include "nas/file_cli.hpp"
#include "nas/folder_cli.hpp"
#include "nas/image_file_cli.hpp"
#include "nas/path_cli.hpp"
#include "nas/probe_cli.hpp"
#include "support/local_shell.hpp"

namespace {

// One row of the exact-text table. The built text is made when the array is initialised, so a row
// is plain data by the time the loop compares it, and the label is used only to name the row in a
// failure.
struct fixedLine {
    const char* what;
    std::string built;
    std::string expected;
};

TEST(CommandBuilders, FixedLines) {
    // The path given here turns up in the expected lines in single quotes, so the program's own
    // path goes through quoting like any other value.
    const qv::dockerCli docker("/usr/bin/docker");
    // Adjacent literals join into one expected line, so a blank at the end of a piece counts. The
    // ancestor row cuts one path part per turn: /volume1/docker, then /volume1, then an empty
    // string, where the loop leaves with status 1 instead of running on. In the folder rows the
    // doubled backslash reaches the shell as \000, so each path ends in a NUL and a name holding a
    // line break stays one entry.
    const fixedLine cases[] = {
        {"real path of a share root", qv::pathCli::realPath("/share/Multimedia"),
         "cd '/share/Multimedia' && pwd -P"},
        {"nearest existing ancestor of the install root's parent",
         qv::pathCli::nearestExistingRealPath("/volume1/docker"),
         "p='/volume1/docker'; while [ ! -e \"$p\" ]; do p=${p%/*}; [ -n \"$p\" ] || exit 1; "
         "done; cd \"$p\" && pwd -P"},
        {"what stands at the install root, then the containers",
         qv::pathCli::existsOrLink("/volume1/docker/quorvia-helper") + "\n" + docker.containers(),
         "if [ -e '/volume1/docker/quorvia-helper' ] || [ -L '/volume1/docker/quorvia-helper' ]; "
         "then printf exists; fi\n'/usr/bin/docker' ps -a --format '{{.Names}} {{.Ports}}'"},
        {"a chosen media folder",
         qv::pathCli::readableFolderRealPaths("/volume1/Filme", "/volume1/Filme"),
         "[ -d '/volume1/Filme' ] && [ -r '/volume1/Filme' ] || exit 1\ncd '/volume1/Filme' && "
         "pwd -P\ncd '/volume1/Filme' && pwd -P"},
        {"sub-folders of a folder", qv::pathCli::foldersIn("/volume1/Filme"),
         "for p in '/volume1/Filme'/*; do [ -d \"$p\" ] && printf '%s\\000' \"$p\"; done; true"},
        {"shares of QNAP", qv::pathCli::foldersMatching("/share/*"),
         "for p in /share/*; do [ -d \"$p\" ] && printf '%s\\000' \"$p\"; done; true"},
        {"shares of the volumes", qv::pathCli::foldersMatching("/volume[0-9]*/*"),
         "for p in /volume[0-9]*/*; do [ -d \"$p\" ] && printf '%s\\000' \"$p\"; done; true"},
        {"image transfer",
         qv::fileCli::writeOwnerOnly("/volume1/docker/quorvia-helper/helper-image.tar.gz"),
         "umask 077; cat > '/volume1/docker/quorvia-helper/helper-image.tar.gz'"},
        {"log tail", qv::fileCli::tail("/r/installation.log", 80),
         "tail -n 80 '/r/installation.log'"},
        {"mirror probe", qv::probeCli::hostAddresses("deb.example.org"),
         "if command -v getent >/dev/null 2>&1; then getent ahostsv4 'deb.example.org' || true; "
         "fi"},
        {"checked import",
         qv::imageFileCli::checkedImport(docker, "/r/helper-image.tar.gz", "ab",
                                         "/r/installation.log"),
         "set -e; actual=$(sha256sum '/r/helper-image.tar.gz'); actual=${actual%% *}; "
         "[ \"$actual\" = 'ab' ] || exit 21; '/usr/bin/docker' 'load' '--input' "
         "'/r/helper-image.tar.gz' > '/r/installation.log' 2>&1"},
        {"build into the log",
         qv::fileCli::ownerOnly(qv::fileCli::outputTo(docker.build({"/r"}), "/r/installation.log")),
         "umask 077; '/usr/bin/docker' 'build' '/r' > '/r/installation.log' 2>&1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.built, c.expected) << c.what;
}

// Every builder quotes what it is given: a folder named to break out of its quotes stays one
// value.
TEST(CommandBuilders, ValuesStayValues) {
    // The apostrophe would end a single-quoted string early, and the blank, $(...) and backticks
    // would then be split or run by the shell, so a single unquoted use would change the command.
    const std::string odd = "/volume1/Film's $(reboot) `id`";
    const std::string quoted = qv::shellQuote(odd);
    // The builders are only called here and nothing is run, so even the removing one has no effect
    // on the machine.
    const std::string built[] = {
        qv::pathCli::realPath(odd),
        qv::pathCli::nearestExisting(odd),
        qv::pathCli::existsOrLink(odd),
        qv::pathCli::foldersIn(odd),
        qv::pathCli::freeSpace(odd),
        qv::pathCli::freeSpaceAtNearestFolder(odd),
        qv::fileCli::writeOwnerOnly(odd),
        qv::fileCli::writeFreshOwnerOnly(odd),
        qv::fileCli::appendToRegularFile(odd),
        qv::fileCli::remove(odd),
        qv::fileCli::tail(odd, 80),
        qv::fileCli::soleRootFileSize(odd),
        qv::fileCli::sha256OfStart(odd, 5),
        qv::folderCli::ownedFolderHolding(odd, odd),
        qv::folderCli::makeRootOnlyFolders(odd),
        qv::folderCli::rootOnlyChainAtNearest(odd),
    };
    for (const auto& command : built) {
        // The expected form comes from shellQuote itself. This checks that a builder uses that
        // rule, while the fixed lines above check what the rule yields for plain paths.
        EXPECT_NE(command.find(quoted), std::string::npos) << command;
        // Outside its quoted form the value never appears.
        std::string rest = command;
        // Each search starts again from the front and each erase shortens the text, so the loop
        // ends once no quoted copy is left, however many a builder wrote.
        for (auto at = rest.find(quoted); at != std::string::npos; at = rest.find(quoted))
            rest.erase(at, quoted.size());
        // "Film" stands before the apostrophe, so a copy quoted in some other way, or not at all,
        // would still leave this word behind.
        EXPECT_EQ(rest.find("Film"), std::string::npos) << command;
    }
}

// Gives the walks a small tree with one folder, "real", and one regular file, "file", so that a
// path can run out at either kind.
class AncestorWalks : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id in the name keeps test processes running at the same time out of each
        // other's tree.
        dir_ =
            std::filesystem::temp_directory_path() / ("qv-ancestor-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_ / "real");
        std::ofstream(dir_ / "file") << "x";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_;
};

// The two walks differ on purpose: the install root's check stops at anything that exists, so a
// file in the way of the folders to make is refused; the free-space probe goes on to the folder
// above it, whose file system the file shares, and always measures something.
TEST_F(AncestorWalks, AFileInTheWayStopsOnlyTheInstallRootCheck) {
    // pwd -P prints the path with symbolic links resolved. The temporary folder may itself be
    // reached through a link, so the expected path has to be resolved too.
    const std::string real = std::filesystem::canonical(dir_).string();
    for (const auto& shell : qvtest::localShells()) {
        SCOPED_TRACE(shell.name);
        // A listed shell that this machine does not have is passed over, and the others still run.
        if (!std::filesystem::exists(shell.argv[0]))
            continue;
        // From real/a/b the walk drops b and then a, stops at real and prints it with a line
        // break.
        const auto missing = qvtest::runLocally(
            shell, qv::pathCli::nearestExistingRealPath((dir_ / "real/a/b").string()));
        EXPECT_EQ(missing, std::pair(0, real + "/real\n"));
        // file/a does not exist, so the walk goes up to file, which does. The cd then fails on a
        // regular file, and that failure becomes the status. Only non-zero is asked for, as shells
        // differ in the number.
        const auto blocked = qvtest::runLocally(
            shell, qv::pathCli::nearestExistingRealPath((dir_ / "file/a").string()));
        EXPECT_NE(blocked.first, 0);
        // The same path as before, now with the free-space walk: it has to end in success.
        // "Mounted on" is a column heading of df, so finding it shows that a measurement was
        // printed.
        const auto measured = qvtest::runLocally(
            shell, qv::pathCli::freeSpaceAtNearestFolder((dir_ / "file/a").string()));
        EXPECT_EQ(measured.first, 0);
        EXPECT_NE(measured.second.find("Mounted on"), std::string::npos) << measured.second;
        // Neither part exists, so the path is cut down to an empty string and the command leaves
        // through its own exit 1. Without that guard the loop would never end.
        const auto none = qvtest::runLocally(
            shell, qv::pathCli::nearestExistingRealPath("/qv-not-there-at-all/a"));
        EXPECT_EQ(none.first, 1);
    }
}

}  // namespace
