// The installation lock's shell texts in real shells: the lock belongs to the process that runs
// the commands (on the NAS, sshd's process of the connection; here this test), a living other
// owner refuses, a gone owner's lock is taken over, and only its owner gives it back.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "install/install_lock.hpp"
#include "support/local_shell.hpp"

namespace fs = std::filesystem;

namespace {

// "<pid>:<start time>" of a process (this one by default), as the lock names its owner.
std::string processName(const std::string& pid = "self") {
    std::ifstream in("/proc/" + pid + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 0; i < 20; ++i)
        fields >> field;
    return stat.substr(0, stat.find(' ')) + ":" + field;
}
std::string thisProcess() {
    return processName();
}

class InstallLockInShells : public testing::TestWithParam<qvtest::localShell> {
  protected:
    void SetUp() override {
        if (!fs::exists(GetParam().argv.front()))
            GTEST_SKIP() << GetParam().argv.front() << " is not installed";
        if (::geteuid() != 0)
            GTEST_SKIP() << "the lock's folder must be root's, as on the NAS";
        char tmpl[] = "/tmp/qv-lock-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        lock_ = (dir_ / "quorvia-setup.lock").string();
    }
    void TearDown() override {
        if (!dir_.empty())
            fs::remove_all(dir_);
    }

    // Run by this process, or by another living one (timeout, between this one and the shell).
    std::pair<int, std::string> mine(const std::string& command) {
        return qvtest::runLocally(GetParam(), command);
    }
    std::pair<int, std::string> other(const std::string& command) {
        return qvtest::runLocally(GetParam(), command, "timeout 60");
    }
    std::string holder() {
        std::error_code ec;
        return fs::is_symlink(lock_, ec) ? fs::read_symlink(lock_).string() : "";
    }

    fs::path dir_;
    std::string lock_;
};

TEST_P(InstallLockInShells, OneOwnerAtATime) {
    EXPECT_EQ(mine(qv::lockCli::check(lock_)), std::pair(0, std::string()));
    EXPECT_EQ(mine(qv::lockCli::take(lock_)), std::pair(0, std::string("taken")));
    EXPECT_EQ(holder(), thisProcess());
    // The owner may take it again; another living process is refused, and seen so beforehand.
    EXPECT_EQ(mine(qv::lockCli::take(lock_)), std::pair(0, std::string("taken")));
    EXPECT_EQ(mine(qv::lockCli::check(lock_)), std::pair(0, std::string()));
    EXPECT_EQ(other(qv::lockCli::check(lock_)), std::pair(0, std::string("busy")));
    EXPECT_EQ(other(qv::lockCli::take(lock_)), std::pair(0, std::string("busy")));
    // Only the owner gives it back.
    EXPECT_EQ(other(qv::lockCli::release(lock_)).first, 0);
    EXPECT_EQ(holder(), thisProcess());
    EXPECT_EQ(mine(qv::lockCli::release(lock_)).first, 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(lock_)));
    EXPECT_EQ(other(qv::lockCli::take(lock_)), std::pair(0, std::string("taken")));
    EXPECT_NE(holder(), thisProcess());
}

TEST_P(InstallLockInShells, LockOfAGoneRunIsTakenOver) {
    const std::string self = thisProcess();
    // A killed connection's process that nobody has reaped yet still has its entry in /proc.
    const pid_t zombie = ::fork();
    ASSERT_GE(zombie, 0);
    if (zombie == 0)
        ::_exit(0);
    for (int i = 0; i < 200 && processName(std::to_string(zombie)).empty(); ++i)
        ::usleep(1000);
    std::string state;
    for (int i = 0; i < 200; ++i) {
        std::ifstream in("/proc/" + std::to_string(zombie) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), {});
        state = stat.substr(stat.rfind(')') + 2, 1);
        if (state == "Z")
            break;
        ::usleep(1000);
    }
    EXPECT_EQ(state, "Z");
    const std::string unreaped = processName(std::to_string(zombie));
    for (const std::string& gone :
         {std::string("999999999:1"), self.substr(0, self.find(':')) + ":1", std::string("x"),
          unreaped}) {
        SCOPED_TRACE(gone);
        fs::remove(lock_);
        fs::create_symlink(gone, lock_);
        EXPECT_EQ(other(qv::lockCli::check(lock_)), std::pair(0, std::string()));
        EXPECT_EQ(mine(qv::lockCli::take(lock_)), std::pair(0, std::string("taken")));
        EXPECT_EQ(holder(), self);
        EXPECT_EQ(fs::directory_iterator(dir_)->path(), fs::path(lock_)) << "nothing else left";
    }
    ::waitpid(zombie, nullptr, 0);
}

TEST_P(InstallLockInShells, FolderThatOthersMayChangeHoldsNoLock) {
    fs::permissions(dir_, fs::perms::all);
    EXPECT_NE(mine(qv::lockCli::take(lock_)).first, 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(lock_)));
}

INSTANTIATE_TEST_SUITE_P(Shells, InstallLockInShells, testing::ValuesIn(qvtest::localShells()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
