// The helper's right to read its media folders: the verdict from owner and mode, the probe on
// the NAS, and the question put to the helper container, whose script also runs here on Node.js.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "core/shell.hpp"
#include "inspection/folder_access.hpp"
#include "nas/folder_cli.hpp"
#include "support/fake_remote.hpp"

namespace {

// Checks two ways of finding out whether the helper can read a media folder, which treat doubt in
// opposite ways. The first reads owner and mode from one ls line and refuses only when these
// clearly shut the helper out; a failed or unreadable probe passes. The second asks the helper
// container itself and accepts nothing but the script's own word, so a lost connection is reported
// as unchecked. Both name the folder by its NAS path, hence the shared sentence here. The last
// test runs the container's script on local folders, to tie the scripted answers to what the
// script really prints.
const std::string kLockedOut = qv::folderAccessMessage("/volume1/Filme").text();
const std::string kUnchecked = qv::kHelperCheckFailed;

// Success becomes an empty text, so a table can state "passes" and an expected sentence in the
// same column.
std::string message(const qv::Status& st) {
    return st ? "" : st.error().message();
}

TEST(FolderModes, OnlyOwnerAndModeThatRuleTheHelperOutRefuse) {
    // "unread" means the line gave no mode at all, which is kept apart from a mode that was read
    // and found harmless.
    enum class verdict { refused, passes, unread };
    struct Case {
        const char* what;
        const char* line;  // "ls -ldn" output
        verdict want;
    };
    // A refusal needs all of these at once: owner and group are not 0, others lack read or search,
    // and no mark but "." follows the mode. So 1026/100 with "drwxrwx---" is refused, while a
    // group 0 or a trailing "+" lets the same bits pass, since the bits no longer tell the whole
    // story. In the last place "t" includes search and "T" does not, which is why those two cases
    // differ.
    const Case cases[] = {
        {"0770 of another owner", "drwxrwx--- 2 1026 100 4096 Jan  3 10:00 /volume1/Filme/.",
         verdict::refused},
        {"readable and searchable for others", "drwxr-xr-x 2 1026 100 4096 Jan  3 10:00 x",
         verdict::passes},
        {"root-owned 0700", "drwx------ 2 0 0 4096 Jan  3 10:00 x", verdict::passes},
        {"root-owned, nothing for root's bits", "d---rwx--- 2 0 100 4096 Jan  3 10:00 x",
         verdict::passes},
        {"group root", "drwxrwx--- 2 1026 0 4096 Jan  3 10:00 x", verdict::passes},
        {"ACL mark", "drwxrwx---+ 2 1026 100 4096 Jan  3 10:00 x", verdict::passes},
        {"nothing but an ACL, as NAS shares show", "d---------+ 2 1026 100 0 Jan  3 10:00 x",
         verdict::passes},
        {"another mark", "drwxrwx---@ 2 1026 100 4096 Jan  3 10:00 x", verdict::passes},
        {"security context only", "drwxrwx---. 2 1026 100 4096 Jan  3 10:00 x", verdict::refused},
        {"read without search", "drwxrwxr-- 2 1026 100 4096 Jan  3 10:00 x", verdict::refused},
        {"search without read", "drwxrwx--x 2 1026 100 4096 Jan  3 10:00 x", verdict::refused},
        {"sticky with search", "drwxrwxr-t 2 1026 100 4096 Jan  3 10:00 x", verdict::passes},
        {"sticky without search", "drwxrwxr-T 2 1026 100 4096 Jan  3 10:00 x", verdict::refused},
        {"names instead of numbers", "drwxrwx--- 2 admin users 4096 Jan  3 10:00 x",
         verdict::unread},
        {"no directory", "-rw------- 1 1026 100 7 Jan  3 10:00 x", verdict::unread},
        {"an error", "ls: cannot access 'x': Permission denied", verdict::unread},
        {"odd mode characters", "drwxrwx-z- 2 1026 100 4096 Jan  3 10:00 x", verdict::unread},
        {"empty", "", verdict::unread},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto found = qv::parseFolderMode(c.line);
        // Unread lines end here, because there is no mode to hand to the verdict.
        if (c.want == verdict::unread) {
            EXPECT_FALSE(found.has_value());
            continue;
        }
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(qv::modeLocksOutHelper(*found), c.want == verdict::refused);
    }
    // Leading blanks and further lines are ignored, but the mark stays part of the mode, as the
    // verdict depends on it.
    const auto parsed = qv::parseFolderMode("  drwxrwx---+ 3 1026 100 4096 Jan  3 10:00 x\nmore\n");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->mode, "drwxrwx---+");
    EXPECT_EQ(parsed->uid, 1026);
    EXPECT_EQ(parsed->gid, 100);
}

TEST(FolderModes, ProbeOnTheNasRefusesOnlyOnAClearAnswer) {
    struct Case {
        const char* what;
        qv::RunResult answer;
        std::string message;
    };
    // Only the first answer proves a lockout. A missing ls or a lost connection proves nothing and
    // must not stop the user.
    const Case cases[] = {
        {"locked out", ok("drwxrwx--- 2 1026 100 4096 Jan  3 10:00 /volume1/Filme/.\n"),
         kLockedOut},
        {"open", ok("drwxrwxr-x 2 1026 100 4096 Jan  3 10:00 /volume1/Filme/.\n"), ""},
        {"probe failed", failed("ls: not found", 127), ""},
        {"connection gone", lost(), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeRemote nas;
        nas.on("", c.answer);
        EXPECT_EQ(message(qv::checkFolderModes({}, nas, "/volume1/Filme")), c.message);
        // The "/." makes ls describe the folder behind a symbolic link instead of the link, -d
        // keeps it from listing the contents, and -n prints the numeric ids the parser needs.
        EXPECT_EQ(nas.commands(), std::vector<std::string>{"ls -ldn '/volume1/Filme/.'"});
    }
    // The folder is a value of the command, never part of it.
    EXPECT_EQ(qv::folderCli::modeAndOwner("/volume1/Film's $(reboot)"),
              "ls -ldn '/volume1/Film'\"'\"'s $(reboot)/.'");
    // The folder is a value of the sentence too: a "%s" or "{folder}" in its name stays as it is.
    EXPECT_EQ(qv::folderAccessMessage("/volume1/Filme %s {folder} 100%"),
              qv::sentence(qv::kFolderUnreadableTemplate,
                           {{"folder", std::string("/volume1/Filme %s {folder} 100%")}}));
    EXPECT_NE(qv::folderAccessMessage("/volume1/Filme %s {folder} 100%")
                  .text()
                  .find("„/volume1/Filme %s {folder} 100%“"),
              std::string::npos);
}

TEST(HelperListsFolder, AnswersOfTheContainer) {
    struct Case {
        const char* what;
        qv::RunResult answer;
        std::string message;
    };
    // The exit status cannot decide here: a locked folder and a missing container both end with 1.
    // Only the word "unlisted" shows that the script ran and was refused, and status 0 counts only
    // together with "listed".
    const Case cases[] = {
        {"listed", ok("listed\n"), ""},
        {"cannot list", failed("unlisted /media/Filme\n", 1), kLockedOut},
        {"container gone", failed("Error: No such container: quorvia-helper\n", 1), kUnchecked},
        {"connection gone", lost(), kUnchecked},
        {"success without the word", ok(""), kUnchecked},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeRemote nas;
        nas.on("", c.answer);
        // Two paths go in: the container is asked about /media/Filme, while the sentence names
        // /volume1/Filme, the one the user knows.
        EXPECT_EQ(message(qv::checkHelperListsFolder({}, connectedTo(nas), "quorvia-helper",
                                                     "/media/Filme", "/volume1/Filme")),
                  c.message);
    }
    // The container path goes in as an argument after the script, never into its text.
    FakeRemote nas;
    nas.on("", ok("listed\n"));
    // Pasted into a quoted string of the script, this name would close the string and end Node.js
    // with status 0, a false success.
    const std::string odd = "/media/Film'); process.exit(0); ('";
    ASSERT_TRUE(qv::checkHelperListsFolder({}, connectedTo(nas), "quorvia-helper", odd, "x"));
    // The "--" ends Node's own options, so a path that looks like an option would still arrive as
    // an argument.
    EXPECT_EQ(nas.commands(), std::vector<std::string>{qv::commandArgs(
                                  {"/usr/bin/docker", "exec", "quorvia-helper", "node", "-e",
                                   std::string(qv::kFolderListScript), "--", odd})});
}

// The script as Node.js runs it, on folders of this machine.
TEST(HelperListsFolder, ScriptListsReadableFoldersOnly) {
    if (std::system("command -v node >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no Node.js on this machine";
    namespace fs = std::filesystem;
    // The process id keeps test runs at the same time out of each other's folders.
    const fs::path dir = fs::temp_directory_path() / ("qv-folder-" + std::to_string(::getpid()));
    fs::create_directories(dir / "open");
    fs::create_directories(dir / "closed");
    fs::create_directories(dir / "Film's $(x)");
    ::chmod((dir / "closed").c_str(), 0);
    // Returns exit code and output together. Error output is merged in, so a stray warning from
    // Node.js also breaks the comparison, and -1 stands for a process that did not exit normally.
    const auto run = [](const std::vector<std::string>& paths) {
        std::vector<std::string> args = {"node", "-e", std::string(qv::kFolderListScript), "--"};
        args.insert(args.end(), paths.begin(), paths.end());
        std::string out;
        FILE* p = ::popen((qv::commandArgs(args) + " 2>&1").c_str(), "r");
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        const int st = ::pclose(p);
        return std::pair{WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
    };
    // One "listed" answers for the whole list of paths, and the quote, blank and $(x) in the
    // second name must come through the shell untouched.
    EXPECT_EQ(run({(dir / "open").string(), (dir / "Film's $(x)").string()}),
              (std::pair<int, std::string>{0, "listed\n"}));
    EXPECT_EQ(run({(dir / "missing").string()}),
              (std::pair<int, std::string>{1, "unlisted " + (dir / "missing").string() + "\n"}));
    if (::geteuid() != 0) {  // root passes over the mode here, unlike in the container
        // The readable folder comes first and leaves no output of its own; only the one that
        // failed is named.
        EXPECT_EQ(run({(dir / "open").string(), (dir / "closed").string()}),
                  (std::pair<int, std::string>{1, "unlisted " + (dir / "closed").string() + "\n"}));
    }
    ::chmod((dir / "closed").c_str(), 0700);
    // The mode was given back just before, because a folder without read permission cannot be
    // opened for removal except by root.
    fs::remove_all(dir);
}

}  // namespace
