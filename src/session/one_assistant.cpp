// The lock and the socket through which a later start hands over to the running assistant.
// Nothing secret crosses the socket: one byte asks, one byte answers, and the running assistant
// opens its own page through a new launch page.
#include "session/one_assistant.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace qv {
namespace {

constexpr char kAsk = 's';
constexpr char kShown = '1';
constexpr char kNotShown = '0';
// How long a later start waits for the running assistant to open its page.
constexpr int kAnswerSeconds = 10;

bool socketAddress(const std::string& path, sockaddr_un& out) {
    std::memset(&out, 0, sizeof out);
    out.sun_family = AF_UNIX;
    if (path.size() >= sizeof out.sun_path)
        return false;
    std::memcpy(out.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Asks the holder of the lock to show its page; true once it says it has.
bool askHolder(const std::string& path) {
    sockaddr_un address{};
    if (!socketAddress(path, address))
        return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    timeval limit{kAnswerSeconds, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    char reply = kNotShown;
    const bool asked =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::write(fd, &kAsk, 1) == 1 && ::read(fd, &reply, 1) == 1;
    ::close(fd);
    return asked && reply == kShown;
}

}  // namespace

std::unique_ptr<oneAssistant> oneAssistant::claim(const std::string& folder, role& outcome) {
    outcome = role::alone;
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) {
        std::filesystem::create_directories(folder, ec);
        if (ec || ::chmod(folder.c_str(), 0700) != 0)
            return nullptr;
    }
    // The folder must be the user's alone: no one else may plant a socket or take the lock.
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 077) != 0)
        return nullptr;
    const std::string lockPath = folder + "/assistant.lock";
    const std::string socketPath = folder + "/assistant.sock";
    const int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock < 0)
        return nullptr;
    if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        ::close(lock);
        if (errno == EWOULDBLOCK && askHolder(socketPath))
            outcome = role::handedOver;
        return nullptr;
    }
    sockaddr_un address{};
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0 || !socketAddress(socketPath, address)) {
        if (listener >= 0)
            ::close(listener);
        ::close(lock);
        return nullptr;
    }
    // A socket left by a holder that was killed; the lock says no one answers on it.
    ::unlink(socketPath.c_str());
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(socketPath.c_str(), 0600) != 0 || ::listen(listener, 4) != 0) {
        ::close(listener);
        ::unlink(socketPath.c_str());
        ::close(lock);
        return nullptr;
    }
    outcome = role::first;
    std::unique_ptr<oneAssistant> held(new oneAssistant(lock, listener, socketPath));
    held->answering_ = std::thread([raw = held.get()] { raw->answer(); });
    return held;
}

oneAssistant::oneAssistant(int lock, int listener, std::string socketPath)
    : lock_(lock), listener_(listener), socketPath_(std::move(socketPath)) {}

void oneAssistant::onShow(std::function<bool()> show) {
    std::lock_guard hold(mu_);
    show_ = std::move(show);
}

void oneAssistant::answer() {
    for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;  // the listener was shut down
        }
        // Only the user's own processes are answered.
        ucred peer{};
        socklen_t size = sizeof peer;
        timeval limit{kAnswerSeconds, 0};
        (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char asked = 0;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
            peer.uid == ::geteuid() && ::read(fd, &asked, 1) == 1 && asked == kAsk) {
            std::function<bool()> show;
            {
                std::lock_guard hold(mu_);
                show = show_;
            }
            const char reply = show && show() ? kShown : kNotShown;
            (void)::write(fd, &reply, 1);
        }
        ::close(fd);
    }
}

oneAssistant::~oneAssistant() {
    ::shutdown(listener_, SHUT_RDWR);
    if (answering_.joinable())
        answering_.join();
    ::close(listener_);
    ::unlink(socketPath_.c_str());
    ::close(lock_);
}

}  // namespace qv
