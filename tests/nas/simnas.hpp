// Test-side access to the simulated NAS (tests/nas/simnas): start it, empty it between tests,
// run shell commands inside it, and the fixed accounts it offers.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace simnas {

inline constexpr const char* kHost = "10.77.0.2";
inline constexpr int kPasswordPort = 22;  // sshd with the password method only
inline constexpr int kKbdPort = 2222;     // sshd with keyboard-interactive (PAM) only

// Test fixtures on a throwaway machine; none of these is a secret of the product.
inline constexpr const char* kAdminUser = "qvadmin";  // sudo with password
inline constexpr const char* kAdminPassword = "Pa'ss w$rd";
inline constexpr const char* kNopwUser = "qvnopw";  // sudo without password
inline constexpr const char* kNopwPassword = "nopw-pass";
inline constexpr const char* kPlainUser = "qvplain";  // no sudo rights
inline constexpr const char* kPlainPassword = "plain-pass";
inline constexpr const char* kRootUser = "qvroot";  // uid 0
inline constexpr const char* kRootPassword = "root-pass";

struct ExecResult {
    int status = -1;     // exit status, or -1 when the command did not end normally
    std::string output;  // standard output and error together
};

// The path of the control script.
inline std::string script() {
#ifdef QV_SOURCE_DIR
    return std::string(QV_SOURCE_DIR) + "/tests/nas/simnas";
#else
    const char* dir = std::getenv("QV_SOURCE_DIR");
    if (!dir)
        throw std::runtime_error("QV_SOURCE_DIR is not set");
    return std::string(dir) + "/tests/nas/simnas";
#endif
}

inline std::string quote(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') {
            out += "'\"'\"'";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

// Runs a command line on this machine and collects its output.
inline ExecResult runLocal(const std::string& commandLine) {
    ExecResult r;
    FILE* p = ::popen((commandLine + " 2>&1").c_str(), "r");
    if (!p)
        return r;
    std::array<char, 65536> buf{};
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0)
        r.output.append(buf.data(), n);
    int st = ::pclose(p);
    r.status = (st != -1 && WIFEXITED(st)) ? WEXITSTATUS(st) : -1;
    return r;
}

// Runs a POSIX sh command inside the NAS as root.
inline ExecResult exec(std::string_view shCommand) {
    return runLocal(quote(script()) + " exec -- sh -c " + quote(shCommand));
}

// The login shell the tests run with: bash, dash or ash.
// The NAS's end of its link goes down: its packets are dropped, nothing answers or resets.
inline bool cutLink() {
    return exec("ip link set qvnas1 down").status == 0;
}

// The link back up, with the NAS's route through it.
inline void restoreLink() {
    (void)exec("ip link set qvnas1 up && ip route replace default via 10.77.0.1");
}

inline std::string loginShell() {
    const char* s = std::getenv("QV_SIMNAS_SHELL");
    return (s && *s) ? s : "bash";
}

// The parent of a process, or 0 when it cannot be read.
inline long parentOf(long pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // "pid (comm) state ppid ...": the command name may hold spaces and parentheses.
    const auto close = line.rfind(')');
    if (close == std::string::npos)
        return 0;
    char state = 0;
    long ppid = 0;
    std::istringstream rest(line.substr(close + 1));
    return (rest >> state >> ppid) ? ppid : 0;
}

// One test run at a time on this machine: a test program started by hand takes the machine-wide
// lock for its lifetime, unless it already runs under it (started through flock(1), or under
// the process that holds the lease: the ctest run of the fixture, or a shell that took it).
inline void holdMachineLock() {
    static int held = -1;
    if (held >= 0)
        return;
    const char* lockPath = "/run/qvnas.lock";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code lec;
        if (std::filesystem::read_symlink(e.path(), lec) == lockPath)
            return;
    }
    std::ifstream ownerFile("/run/qvnas/lease.owner");
    long owner = 0;
    if (ownerFile >> owner && owner > 1) {
        for (long pid = ::getppid(); pid > 1; pid = parentOf(pid)) {
            if (pid == owner)
                return;
        }
    }
    int fd = ::open(lockPath, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    for (int waited = 0; ::flock(fd, LOCK_EX | LOCK_NB) != 0; ++waited) {
        if (waited >= 1500)
            throw std::runtime_error("another test run holds the simulated NAS");
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    held = fd;
}

// Starts the NAS when it is not running and sets the login shell of its accounts.
inline void up() {
    holdMachineLock();
    ExecResult r = runLocal(quote(script()) + " up");
    if (r.status != 0)
        throw std::runtime_error("simnas up failed: " + r.output);
    r = runLocal(quote(script()) + " shell " + quote(loginShell()));
    if (r.status != 0)
        throw std::runtime_error("simnas shell failed: " + r.output);
}

// Empties the NAS paths and the stand-ins' state; keeps sshd and its host key.
inline void reset() {
    ExecResult r = runLocal(quote(script()) + " reset");
    if (r.status != 0)
        throw std::runtime_error("simnas reset failed: " + r.output);
}

// Replaces the host key and restarts sshd.
inline void swapHostKey() {
    ExecResult r = runLocal(quote(script()) + " swap-hostkey");
    if (r.status != 0)
        throw std::runtime_error("simnas swap-hostkey failed: " + r.output);
}

// The SHA256 fingerprint of the current host key as ssh-keygen -lf prints it.
inline std::string hostKeyFingerprint() {
    ExecResult r = runLocal(quote(script()) + " fingerprint");
    if (r.status != 0)
        throw std::runtime_error("simnas fingerprint failed: " + r.output);
    while (!r.output.empty() && (r.output.back() == '\n' || r.output.back() == '\r')) {
        r.output.pop_back();
    }
    return r.output;
}

// The host key's public line ("ssh-ed25519 AAAA... comment") as sshd offers it.
inline std::string hostPublicKey() {
    ExecResult r = runLocal("cat /run/qvnas/hostkeys/ssh_host_ed25519_key.pub");
    if (r.status != 0)
        throw std::runtime_error("no host key: " + r.output);
    while (!r.output.empty() && (r.output.back() == '\n' || r.output.back() == '\r')) {
        r.output.pop_back();
    }
    return r.output;
}

}  // namespace simnas
