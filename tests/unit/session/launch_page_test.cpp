// The launch page: the file the browser opener is given instead of the token.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fixture.hpp"
#include "session/launch_page.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The address these tests have the page forward to, with a 64-character fragment. It holds no
// quote or angle bracket, so create() accepts it and it can be searched for unchanged in the
// markup.
const std::string kPage = "http://127.0.0.1:45678/#" + std::string(64, 'a');

// Gives each test a folder of its own, so an empty folder at the end proves that no page was left
// behind.
class LaunchPage : public testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/qv-launch-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }

    // Reports a failed creation as a test failure and returns null, so callers assert the pointer
    // before they use it.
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
    // 0277 is the hard case: a file created with mode 0600 under it ends up as 0600 & ~0277 =
    // 0400, which its owner cannot write. The expected 0600 therefore cannot come from the
    // creation mode alone.
    for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
        // The umask belongs to the whole process, so it is put back before the first assertion
        // that could leave the test.
        const mode_t old = ::umask(mask);
        auto page = create();
        ::umask(old);
        ASSERT_TRUE(page);
        const fs::path path = page->path();
        EXPECT_EQ(path.parent_path(), dir);
        EXPECT_TRUE(path.filename().string().starts_with("quorvia-helper-start-"));
        EXPECT_EQ(path.extension(), ".html");
        struct stat st {};
        // lstat does not follow links, so a symbolic link at this path would fail the regular-file
        // check.
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // 07777 drops the file type but keeps the setuid, setgid and sticky bits, which must be
        // clear too.
        EXPECT_EQ(st.st_mode & 07777, 0600u) << "umask " << mask;
        EXPECT_EQ(page->url(), "file://" + path.string());

        std::ifstream in(path);
        const std::string markup(std::istreambuf_iterator<char>(in), {});
        EXPECT_EQ(markup, qv::launchPageMarkup(kPage));
        EXPECT_NE(markup.find("<meta http-equiv=\"refresh\" content=\"0; url=" + kPage + "\">"),
                  std::string::npos);
        EXPECT_NE(markup.find("content=\"default-src 'none';"), std::string::npos);
        EXPECT_EQ(markup.find("<script"), std::string::npos);
        // The object is still held here, so it is the call that deletes the file and not the
        // destructor.
        page->remove();
        EXPECT_FALSE(fs::exists(path));
    }
    EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(LaunchPage, GoesAfterItsTimeOrWithTheObjectButNotWhenStopped) {
    auto timed = create();
    ASSERT_TRUE(timed);
    const std::string timedPath = timed->path();
    // The background context is never cancelled, so the call blocks for the 50 ms and has deleted
    // the file when it returns, while the object still lives.
    timed->removeAfter(qv::Context::background(), 50ms);
    EXPECT_FALSE(fs::exists(timedPath));

    auto stopped = create();
    ASSERT_TRUE(stopped);
    const std::string stoppedPath = stopped->path();
    auto stop = qv::Context::withCancel(qv::Context::background());
    stop.cancel();
    // Cancelling ends the wait without deleting. Were it ignored, the test would hang for an hour.
    stopped->removeAfter(stop, 1h);  // returns at once
    EXPECT_TRUE(fs::exists(stoppedPath));
    stopped.reset();
    EXPECT_FALSE(fs::exists(stoppedPath)) << "the last owner removes it";
}

TEST_F(LaunchPage, AFolderItCannotWriteToIsAFailureAndAnUnsafeAddressIsRefused) {
    auto missing = qv::launchPage::create((dir / "missing").string(), kPage);
    // create() does not make the folder itself; the emptiness check at the end would notice one.
    EXPECT_FALSE(missing);
    // The quote and bracket would close the content attribute and start a new element, so the
    // address is refused and no file is written.
    auto quoted = qv::launchPage::create(dir.string(), "http://x/\"><script>");
    EXPECT_FALSE(quoted);
    EXPECT_TRUE(fs::is_empty(dir));
}

TEST(FileURL, EncodesEverythingButPlainCharactersAndSlashes) {
    EXPECT_EQ(qv::fileURL("/home/max/quorvia-helper-start-ab_9.html"),
              "file:///home/max/quorvia-helper-start-ab_9.html");
    // Encoding works on UTF-8 bytes, so ü becomes the two escapes %C3%BC. A bare # or ? would end
    // the path, and a bare % would read as the start of an escape.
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
    // The test keeps its own reference in page, so the file can only vanish below through an
    // explicit removal, not because the session lets go of the object.
    a->launch = *page;
    const std::string path = (*page)->path();

    auto refused = qvtest::pageRequest(*a, "GET", "/api/status");
    // Overwrites the value of the last header, so this relies on pageRequest putting the
    // authorization there.
    refused.headers.back().second = "Bearer " + std::string(64, '0');
    EXPECT_EQ(qvtest::call(*a, refused).status, 401);
    (void)qvtest::call(*a, qvtest::pageRequest(*a, "GET", "/"));
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(qvtest::call(*a, qvtest::pageRequest(*a, "GET", "/api/status")).status, 200);
    EXPECT_FALSE(fs::exists(path));
    fs::remove_all(dir);
}

}  // namespace
