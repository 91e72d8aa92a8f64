// The helpers for this computer's own files: owner-only folders, the read that survives a
// signal, and errno as a failure.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/fd_read.hpp"
#include "core/os_error.hpp"
#include "core/owner_only_folders.hpp"
#include "core/secret.hpp"

namespace {

namespace fs = std::filesystem;

// Each LocalFiles test gets a fresh temporary folder from SetUp, builds what it needs below dir_,
// and loses the whole tree again in TearDown. The folder tests call makeOwnerOnlyFolders and then
// read the permission bits back through modeOf, while the read test drives readSome over a
// descriptor it opens itself. The OsError and WipeOnExit tests touch no files and so stand outside
// the fixture.
class LocalFiles : public testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the generated name over the six X, so this has to be a writable array and
        // not a pointer to a literal.
        char dir[] = "/tmp/qv-local-files-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        dir_ = dir;
    }
    void TearDown() override {
        // With an error_code remove_all reports a failure there instead of throwing, so a failed
        // cleanup does not fail the test.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    static mode_t modeOf(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        // The mask drops the file type bits: a folder's 040700 becomes 0700 and can be compared
        // directly.
        return st.st_mode & 07777;
    }
    fs::path dir_;
};

TEST_F(LocalFiles, OwnerOnlyFoldersMakesEveryMissingLevelForTheOwnerAlone) {
    // Under umask 022 a plain mkdir with mode 0777 would give 0755, so the 0700 expected below
    // cannot come from the umask.
    const mode_t before = ::umask(022);
    const fs::path deep = dir_ / "a" / "b" / "c";
    ASSERT_TRUE(qv::makeOwnerOnlyFolders(deep).has_value());
    ::umask(before);
    for (const fs::path& p : {dir_ / "a", dir_ / "a" / "b", deep})
        EXPECT_EQ(modeOf(p), 0700u) << p;
    // Again, with everything there: nothing changes, no failure.
    ASSERT_TRUE(qv::makeOwnerOnlyFolders(deep).has_value());
    EXPECT_TRUE(qv::makeOwnerOnlyFolders("").has_value());
}

TEST_F(LocalFiles, OwnerOnlyFoldersLeavesExistingFoldersAsTheyAre) {
    ASSERT_EQ(::mkdir((dir_ / "open").c_str(), 0755), 0);
    // mkdir's mode is cut by the umask, chmod's is not; under umask 077 the folder would otherwise
    // start as 0700.
    ASSERT_EQ(::chmod((dir_ / "open").c_str(), 0755), 0);
    ASSERT_TRUE(qv::makeOwnerOnlyFolders(dir_ / "open" / "inner").has_value());
    EXPECT_EQ(modeOf(dir_ / "open"), 0755u);
    EXPECT_EQ(modeOf(dir_ / "open" / "inner"), 0700u);
}

TEST_F(LocalFiles, OwnerOnlyFoldersRefusesAFileOnTheWay) {
    std::ofstream(dir_ / "file") << "x";
    for (const fs::path& p : {dir_ / "file", dir_ / "file" / "below"}) {
        // The first path ends at the file and the second leads through it; both must give the same
        // ENOTDIR.
        auto made = qv::makeOwnerOnlyFolders(p);
        ASSERT_FALSE(made.has_value()) << p;
        EXPECT_TRUE(made.error().is(qv::ErrorKind::System)) << p;
        EXPECT_EQ(made.error().systemError(), ENOTDIR) << p;
    }
    EXPECT_FALSE(fs::exists(dir_ / "file" / "below"));
}

TEST_F(LocalFiles, ReadSomeReadsToTheEndAndFailsAsASystemError) {
    std::ofstream(dir_ / "data") << "hello";
    const int fd = ::open((dir_ / "data").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Smaller than the five bytes of the file, so the loop needs at least two reads before the 0
    // that marks the end.
    char buf[3];
    std::string got;
    for (;;) {
        auto n = qv::readSome(fd, buf);
        ASSERT_TRUE(n.has_value());
        if (*n == 0)
            break;
        got.append(buf, *n);
    }
    ::close(fd);
    EXPECT_EQ(got, "hello");

    auto bad = qv::readSome(-1, buf);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().systemError(), EBADF);
    EXPECT_EQ(bad.error().message(), std::string("read: ") + std::strerror(EBADF));
}

TEST(OsError, NamesTheStepBeforeTheSystemsText) {
    const qv::Error named = qv::osError(ENOENT, "open /x");
    EXPECT_EQ(named.kind(), qv::ErrorKind::System);
    EXPECT_EQ(named.systemError(), ENOENT);
    EXPECT_EQ(named.message(), std::string("open /x: ") + std::strerror(ENOENT));
    EXPECT_EQ(qv::osError(EACCES).message(), std::strerror(EACCES));
}

TEST(WipeOnExit, WipesOnEveryWayOut) {
    std::string kept = "secret";
    { const qv::wipeOnExit guard(kept); }
    EXPECT_TRUE(kept.empty());
    std::string thrown = "secret";
    try {
        const qv::wipeOnExit guard(thrown);
        // Unwinding destroys the guard before the handler runs, so the string is already empty
        // after the catch.
        throw 1;
    } catch (int) {
    }
    EXPECT_TRUE(thrown.empty());
}

}  // namespace
