// The launch page: the file the browser opener is given instead of the token.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "session/launch_page.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Makes launch pages on the real file system, in scratch folders under /tmp, and follows them from
// creation to removal. The folder tests set modes and owners, pass the paths to qv::launchFolders
// through envOf instead of the real environment, and then let createLaunchPage choose a folder or
// removeStaleLaunchPages clear old files. Other tests cover removal by call, by time, with the
// last owner and by the first authenticated API request. Cases that need a file or folder of
// another user run only as root.
const std::string kPage = "http://127.0.0.1:45678/#" + std::string(64, 'a');

// Gives each test a new, empty folder. The checks that dir is empty rely on this: whatever is
// found there was left by the test itself.
class LaunchPage : public testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so it needs a writable array and
        // not a string literal.
        char tmpl[] = "/tmp/qv-launch-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }

    // A failure is recorded with its message and comes back as null, so callers assert the pointer
    // before using it. On success the caller holds the only reference, and dropping it ends the
    // page.
    std::shared_ptr<qv::launchPage> create() {
        auto page = qv::launchPage::create(dir.string(), kPage);
        EXPECT_TRUE(page) << (page ? "" : page.error().message());
        return page ? *page : nullptr;
    }

    fs::path dir;
};

// Readable by its owner alone whatever the umask, directly in the folder, not hidden, and it
// forwards by a refresh with nothing in it that loads or runs.
TEST_F(LaunchPage, IsAnOwnerOnlyFileThatOnlyForwards) {
    // The three masks show that the mode does not depend on the umask. Under 0277 a file opened
    // with 0600 would end up as 0600 & ~0277 = 0400, so the owner's write bit has to be set after
    // creation.
    for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
        // The umask belongs to the whole process. It is put back right after the page is made,
        // before an assertion can leave the loop.
        const mode_t old = ::umask(mask);
        auto page = create();
        ::umask(old);
        ASSERT_TRUE(page);
        const fs::path path = page->path();
        EXPECT_EQ(path.parent_path(), dir);
        EXPECT_TRUE(path.filename().string().starts_with("quorvia-helper-start-"));
        EXPECT_EQ(path.extension(), ".html");
        struct stat st {};
        // lstat does not follow links, so a symbolic link in place of the page would fail the
        // regular-file check.
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // The mask 07777 also takes in the setuid, setgid and sticky bits, which must be clear
        // too.
        EXPECT_EQ(st.st_mode & 07777, 0600u) << "umask " << mask;
        EXPECT_EQ(page->url(), "file://" + path.string());

        std::ifstream in(path);
        const std::string markup(std::istreambuf_iterator<char>(in), {});
        EXPECT_EQ(markup, qv::launchPageMarkup(kPage));
        EXPECT_NE(markup.find("<meta http-equiv=\"refresh\" content=\"0; url=" + kPage + "\">"),
                  std::string::npos);
        EXPECT_NE(markup.find("content=\"default-src 'none';"), std::string::npos);
        EXPECT_EQ(markup.find("<script"), std::string::npos);
        // The object is still alive here, so this checks the explicit removal and not the one at
        // destruction.
        page->remove();
        EXPECT_FALSE(fs::exists(path));
    }
    EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(LaunchPage, GoesAfterItsTimeOrWithTheObjectButNotWhenStopped) {
    auto timed = create();
    ASSERT_TRUE(timed);
    const std::string timedPath = timed->path();
    // The call blocks for the 50 ms and removes the file before it returns, so the check below
    // needs no waiting of its own.
    timed->removeAfter(qv::Context::background(), 50ms);
    EXPECT_FALSE(fs::exists(timedPath));

    auto stopped = create();
    ASSERT_TRUE(stopped);
    const std::string stoppedPath = stopped->path();
    auto stop = qv::Context::withCancel(qv::Context::background());
    // Cancelled before the call, the wait of an hour ends at once and the file stays. Removing it
    // is then left to the object's end.
    stop.cancel();
    stopped->removeAfter(stop, 1h);  // returns at once
    EXPECT_TRUE(fs::exists(stoppedPath));
    stopped.reset();
    EXPECT_FALSE(fs::exists(stoppedPath)) << "the last owner removes it";
}

TEST_F(LaunchPage, AFolderItCannotWriteToIsAFailureAndAnUnsafeAddressIsRefused) {
    // create does not make a missing folder; it fails.
    auto missing = qv::launchPage::create((dir / "missing").string(), kPage);
    EXPECT_FALSE(missing);
    // The quote and the angle bracket would close the content attribute of the refresh tag and
    // open a script element. The address is refused without leaving a file, as the empty folder
    // shows.
    auto quoted = qv::launchPage::create(dir.string(), "http://x/\"><script>");
    EXPECT_FALSE(quoted);
    EXPECT_TRUE(fs::is_empty(dir));
}

// The map is captured by value, so the function stays usable after the argument is gone. A name
// that is not in the map reads as an empty string.
qv::EnvFn envOf(std::map<std::string, std::string> vars) {
    return [vars](const char* name) {
        auto it = vars.find(name);
        return it == vars.end() ? std::string() : it->second;
    };
}

// Where the page goes, by what the folders allow: the home folder wherever no one else can change
// it, else the runtime folder when it is the user's alone, else the assistant's own folder in the
// configuration folder, made owner-only.
TEST_F(LaunchPage, GoesToTheHomeFolderOnlyWhereNoOneElseCanChangeIt) {
    struct Row {
        const char* what;
        // What counts for the home is who can write: 0755 passes, 0775 and 0777 do not. 01777
        // passes because the sticky bit keeps others from renaming or deleting files they do not
        // own. A top folder with 0777 rules the home out, since anyone could rename the home and
        // put another in its place. The runtime folder is held to more: 0755 already fails.
        mode_t top, home, run;  // modes of the folder above the home, the home, the runtime folder
        bool runOfAnotherUser;  // needs root
        bool configIsAFile;
        std::string expected;  // the folder under dir that holds the page; empty: none
    } rows[] = {
        {"a home of the user's alone", 0755, 0700, 0700, false, false, "top/home"},
        {"a home others can read", 0755, 0755, 0700, false, false, "top/home"},
        {"a home others can write", 0755, 0777, 0700, false, false, "run"},
        {"a home its group can write", 0755, 0775, 0700, false, false, "run"},
        {"a sticky home others can write", 0755, 01777, 0700, false, false, "top/home"},
        {"a safe home in a folder others can write", 0777, 0755, 0700, false, false, "run"},
        {"a runtime folder others can read", 0755, 0777, 0755, false, false, "cfg/Quorvia Helper"},
        {"a runtime folder of another user", 0755, 0777, 0700, true, false, "cfg/Quorvia Helper"},
        {"no folder fit for it", 0755, 0777, 0755, false, true, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // Only root can give a folder to another user, so without root the row is skipped with a
        // note and the rest still run.
        if (r.runOfAnotherUser && ::geteuid() != 0) {
            std::printf("[ NOTE     ] not root: \"%s\" is left out\n", r.what);
            continue;
        }
        // Each row starts from nothing, because modes, the owner or a cfg that is a file would
        // otherwise carry over from the row before.
        fs::remove_all(dir / "top");
        fs::remove_all(dir / "run");
        fs::remove_all(dir / "cfg");
        fs::create_directories(dir / "top" / "home");
        fs::create_directory(dir / "run");
        // The modes are set with chmod since the umask would cut them at creation: with 022, a
        // wanted 0777 would become 0755.
        ASSERT_EQ(::chmod((dir / "top").c_str(), r.top), 0);
        ASSERT_EQ(::chmod((dir / "top" / "home").c_str(), r.home), 0);
        ASSERT_EQ(::chmod((dir / "run").c_str(), r.run), 0);
        if (r.runOfAnotherUser) {
            ASSERT_EQ(::chown((dir / "run").c_str(), 65534, 65534), 0);
        }
        // A plain file where the configuration folder should be stops the last choice as well,
        // because no folder can be made beneath it.
        if (r.configIsAFile)
            std::ofstream(dir / "cfg") << "not a folder";
        const auto folders =
            qv::launchFolders(envOf({{"HOME", (dir / "top" / "home").string()},
                                     {"XDG_RUNTIME_DIR", (dir / "run").string()},
                                     {"XDG_CONFIG_HOME", (dir / "cfg").string()}}));
        auto page = qv::createLaunchPage(folders, kPage);
        if (r.expected.empty()) {
            EXPECT_FALSE(page);
            // The folders that were passed over must hold no half-made page either.
            EXPECT_TRUE(fs::is_empty(dir / "top" / "home"));
            EXPECT_TRUE(fs::is_empty(dir / "run"));
            continue;
        }
        ASSERT_TRUE(page) << page.error().message();
        EXPECT_EQ(fs::path((*page)->path()).parent_path(), dir / r.expected);
        struct stat st {};
        ASSERT_EQ(::stat((dir / r.expected).c_str(), &st), 0);
        // Only this folder is made by the code under test. The modes of the other two were set
        // above by the test itself.
        if (r.expected.starts_with("cfg")) {
            EXPECT_EQ(st.st_mode & 07777, 0700u) << "the assistant's own folder";
        }
    }
}

// No $HOME, no runtime folder and no configuration folder yet: the page goes to the assistant's
// own folder, made with its parents for the user alone.
TEST_F(LaunchPage, WithoutHomeOrRuntimeFolderTheOwnFolderIsMade) {
    // HOME names a folder that does not exist instead of being left out, because userHomeDir
    // answers an empty HOME from the user database, which could lead to the real home folder.
    const auto folders = qv::launchFolders(envOf(
        {{"XDG_CONFIG_HOME", (dir / "a" / "cfg").string()}, {"HOME", (dir / "missing").string()}}));
    auto page = qv::createLaunchPage(folders, kPage);
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(fs::path((*page)->path()).parent_path(), dir / "a" / "cfg" / "Quorvia Helper");
    // Every folder made on the way is checked, not just the last, so a parent left at the umask's
    // default mode would be noticed.
    for (const fs::path& p : {dir / "a", dir / "a" / "cfg", dir / "a" / "cfg" / "Quorvia Helper"}) {
        struct stat st {};
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
    }
}

// At start the pages that an assistant killed outright left behind go: only the user's own
// regular files named as a launch page, and only old ones, since a newer one may be another
// assistant's that its browser has yet to read.
TEST_F(LaunchPage, LeftOverPagesGoAtStartButNoNewerOneOrAnyOtherFile) {
    const fs::path home = dir / "home", run = dir / "run";
    fs::create_directory(home);
    fs::create_directory(run);
    ::chmod(run.c_str(), 0700);
    const std::string hex(32, 'a');
    // Builds a launch page name from its random part. The rows below show what is accepted there:
    // 32 lower-case hex digits pass, while 32 capitals or 31 digits do not.
    const auto page = [&](const fs::path& folder, const std::string& random) {
        return folder / ("quorvia-helper-start-" + random + ".html");
    };
    // Writes the file first and dates it afterwards, since writing sets the modification time
    // anew. The temporary stream is closed at the end of its statement, so no late flush can undo
    // the date. A negative age gives a time in the future.
    const auto make = [](const fs::path& p, std::chrono::minutes age) {
        std::ofstream(p) << "page";
        const auto then = std::chrono::system_clock::now() - age;
        const timespec times[2] = {
            {std::chrono::system_clock::to_time_t(then), 0},
            {std::chrono::system_clock::to_time_t(then), 0},
        };
        EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    };
    struct Row {
        const char* what;
        fs::path path;
        bool goes;
    };
    // The age limit is pinned from both sides: a page of 11 minutes goes, one of 9 minutes stays.
    std::vector<Row> rows = {
        {"an old page", page(home, hex), true},
        {"an old page in the runtime folder", page(run, std::string(32, '0')), true},
        {"a page of nine minutes", page(home, std::string(32, 'b')), false},
        {"a page just made", page(home, std::string(32, 'c')), false},
        {"a page from the future", page(home, std::string(32, 'd')), false},
        {"upper-case name", page(home, std::string(32, 'A')), false},
        {"a shorter name", page(home, std::string(31, 'a')), false},
        {"another file", home / "notes.html", false},
        {"an old symbolic link named as a page", page(home, std::string(32, 'e')), false},
        {"an old folder named as a page", page(home, std::string(32, 'f')), false},
        {"an old page of another user", page(home, std::string(16, '1') + std::string(16, '2')),
         false},
    };
    if (::geteuid() != 0) {
        std::printf("[ NOTE     ] not root: the page of another user is left out\n");
        // This drops the last row, so the page of another user must stay at the end of the list.
        rows.pop_back();
    }
    // The row's text selects how its file is made. A text that matches no branch gets a regular
    // file 11 minutes old, so rewording a row here means changing the comparison too.
    for (const Row& r : rows) {
        const std::string what = r.what;
        if (what == "an old symbolic link named as a page") {
            // Both the target and the link itself are dated an hour back, so age cannot be what
            // spares the link.
            make(home / "target", std::chrono::minutes(60));
            fs::create_symlink(home / "target", r.path);
            const auto then = std::chrono::system_clock::to_time_t(
                std::chrono::system_clock::now() - std::chrono::hours(1));
            const timespec times[2] = {{then, 0}, {then, 0}};
            ::utimensat(AT_FDCWD, r.path.c_str(), times, AT_SYMLINK_NOFOLLOW);
        } else if (what == "an old folder named as a page") {
            fs::create_directory(r.path);
        } else if (what == "a page of nine minutes") {
            make(r.path, std::chrono::minutes(9));
        } else if (what == "a page just made") {
            make(r.path, std::chrono::minutes(0));
        } else if (what == "a page from the future") {
            make(r.path, std::chrono::minutes(-60));
        } else {
            make(r.path, std::chrono::minutes(11));
        }
        if (what == "an old page of another user") {
            ASSERT_EQ(::lchown(r.path.c_str(), 65534, 65534), 0);
        }
    }
    const auto folders = qv::launchFolders(envOf({{"HOME", home.string()},
                                                  {"XDG_RUNTIME_DIR", run.string()},
                                                  {"XDG_CONFIG_HOME", (dir / "cfg").string()}}));
    // The two are the old page in the home folder and the one in the runtime folder, so both
    // places are searched.
    EXPECT_EQ(qv::removeStaleLaunchPages(folders), 2u);
    for (const Row& r : rows)
        EXPECT_NE(fs::symlink_status(r.path).type() == fs::file_type::not_found, !r.goes) << r.what;
    // Removing through the link would have deleted this file.
    EXPECT_TRUE(fs::exists(home / "target"));
    EXPECT_FALSE(fs::exists(dir / "cfg")) << "nothing is made to look for pages";
}

TEST(FileURL, EncodesEverythingButPlainCharactersAndSlashes) {
    EXPECT_EQ(qv::fileURL("/home/max/quorvia-helper-start-ab_9.html"),
              "file:///home/max/quorvia-helper-start-ab_9.html");
    // The ü is two bytes in UTF-8 and becomes %C3%BC. Left as they are, # would start a fragment
    // and ? a query, and the browser would look for a shorter path.
    EXPECT_EQ(qv::fileURL("/home/Max Müller/#1?%.html"),
              "file:///home/Max%20M%C3%BCller/%231%3F%25.html");
}

// Only an authenticated API request removes the page; a refused one or a page file does not.
TEST(LaunchPageRequest, TheFirstAuthenticatedApiRequestRemovesIt) {
    char tmpl[] = "/tmp/qv-launch-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl;
    auto a = qvtest::makeSession();
    auto page = qv::launchPage::create(dir.string(), kPage);
    ASSERT_TRUE(page);
    // The local page keeps its own reference until the test ends, so the file cannot vanish merely
    // because the session lets go of the object. Its removal below has to be an explicit one.
    a->launch = *page;
    const std::string path = (*page)->path();

    auto refused = qvtest::pageRequest(*a, "GET", "/api/status");
    // For a GET, pageRequest adds Authorization last, so back() is that header. For a POST it
    // would be Origin.
    refused.headers.back().second = "Bearer " + std::string(64, '0');
    EXPECT_EQ(qvtest::call(*a, refused).status, 401);
    (void)qvtest::call(*a, qvtest::pageRequest(*a, "GET", "/"));
    // The request for "/" carried the right token and still left the page: both the token and an
    // API path are needed.
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(qvtest::call(*a, qvtest::pageRequest(*a, "GET", "/api/status")).status, 200);
    EXPECT_FALSE(fs::exists(path));
    fs::remove_all(dir);
}

}  // namespace
