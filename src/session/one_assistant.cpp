// The socket through which a later start hands over to the running assistant. Nothing secret
// crosses it: one byte asks, one byte answers, and the running assistant opens its own page
// through a new launch page. Both sides check that the other is the same user.
#include "session/one_assistant.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "core/hex.hpp"

namespace qv {
namespace {

constexpr char kAsk = 's';
constexpr char kShown = '1';
constexpr char kNotShown = '0';
// How long a later start waits for the running assistant to open its page.
constexpr int kAnswerSeconds = 10;

// An abstract address: a leading NUL, then the name; its length counts exactly.
socklen_t socketAddress(const std::string& name, sockaddr_un& out) {
    std::memset(&out, 0, sizeof out);
    out.sun_family = AF_UNIX;
    const std::size_t n = std::min(name.size(), sizeof out.sun_path - 1);
    std::memcpy(out.sun_path + 1, name.data(), n);
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

bool sameUser(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid();
}

// Asks the holder of the name to show its page; true once it says it has.
bool askHolder(const sockaddr_un& address, socklen_t length) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    timeval limit{kAnswerSeconds, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    char reply = kNotShown;
    // Only an assistant of this user is asked: another user may hold the name to no purpose.
    const bool asked = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
                       sameUser(fd) && ::write(fd, &kAsk, 1) == 1 && ::read(fd, &reply, 1) == 1;
    ::close(fd);
    return asked && reply == kShown;
}

}  // namespace

std::unique_ptr<oneAssistant> oneAssistant::claim(const std::string& folder, role& outcome) {
    outcome = role::alone;
    const std::string own = "quorvia-helper-setup-" + std::to_string(::geteuid()) + "-" +
                            sha256Hex(folder).substr(0, 32);
    sockaddr_un address{};
    const socklen_t length = socketAddress(own, address);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0)
        return nullptr;
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        const int err = errno;
        ::close(listener);
        if (err == EADDRINUSE && askHolder(address, length))
            outcome = role::handedOver;
        return nullptr;
    }
    if (::listen(listener, 4) != 0) {
        ::close(listener);
        return nullptr;
    }
    outcome = role::first;
    std::unique_ptr<oneAssistant> held(new oneAssistant(listener));
    held->answering_ = std::thread([raw = held.get()] { raw->answer(); });
    return held;
}

oneAssistant::oneAssistant(int listener) : listener_(listener) {}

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
        timeval limit{kAnswerSeconds, 0};
        (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char asked = 0;
        // Only the user's own processes are answered.
        if (sameUser(fd) && ::read(fd, &asked, 1) == 1 && asked == kAsk) {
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
}

}  // namespace qv
