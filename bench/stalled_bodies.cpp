// Request bodies that stall: the built assistant (started as a user starts it, without a
// browser) gets N connections that each promise a 1 MB body, send part of it and then stop.
// Prints the assistant's peak resident memory, how long the stalled connections were held, and
// whether the page kept answering meanwhile.
//
//   bench_stalled_bodies [connections] [sent KB] [assistant]   (default 200, 900, this build's)
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/http_exchange.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

using testhttp::connectTo;
using testhttp::freePort;

// VmHWM (peak resident set) of a process, in KiB.
long peakKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("VmHWM:"))
            return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

bool pageAnswers(std::uint16_t port, const std::string& host) {
    int fd = connectTo(port);
    if (fd < 0)
        return false;
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string get = "GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    (void)::send(fd, get.data(), get.size(), MSG_NOSIGNAL);
    char buf[16] = {};
    const bool ok = ::read(fd, buf, 15) > 0 && std::string(buf).starts_with("HTTP/1.1 200");
    ::close(fd);
    return ok;
}

struct conn {
    int fd = -1;
    std::size_t sent = 0;
    bool stalled = false;  // sent all it will send
    bool ended = false;    // the assistant has closed it
    Clock::time_point stalledAt{}, endedAt{};
};

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 200;
    const std::size_t sendBytes = (argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 900) * 1000;
    // Another build of the assistant (a release build, without the sanitizers' own memory).
    const char* assistant = argc > 3 ? argv[3] : QV_ASSISTANT;
    std::signal(SIGPIPE, SIG_IGN);

    const fs::path home = fs::temp_directory_path() / ("qv-bench-home-" + std::to_string(getpid()));
    fs::create_directories(home);
    const std::uint16_t port = freePort();
    const std::string host = "127.0.0.1:" + std::to_string(port);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("HOME", home.c_str(), 1);
        ::execl(assistant, assistant, "-no-open", "-listen", host.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int probe = -1;
    for (int i = 0; i < 1000 && (probe = connectTo(port)) < 0; ++i)
        ::usleep(10000);
    if (probe < 0) {
        std::fprintf(stderr, "the assistant did not start\n");
        return 1;
    }
    ::close(probe);
    const long baseline = peakKiB(pid);

    const std::string head =
        "POST /api/connect HTTP/1.1\r\nHost: " + host +
        "\r\nContent-Type: application/json\r\nContent-Length: 1000000\r\n\r\n";
    const std::string body(sendBytes, ' ');
    std::vector<conn> conns(static_cast<std::size_t>(count));
    for (auto& c : conns) {
        c.fd = connectTo(port);
        if (c.fd < 0) {
            c.ended = c.stalled = true;
            c.stalledAt = c.endedAt = Clock::now();
            continue;
        }
        (void)::send(c.fd, head.data(), head.size(), MSG_NOSIGNAL);
        ::fcntl(c.fd, F_SETFL, O_NONBLOCK);
    }

    // Send what each connection is to send; a connection counts as stalled once all of it is
    // out or the assistant takes no more for a second; then watch for the assistant's close.
    const auto start = Clock::now();
    bool answeredDuring = true;
    auto lastPage = start;
    long peak = 0;
    for (;;) {
        const auto now = Clock::now();
        bool open = false;
        for (auto& c : conns) {
            if (c.ended)
                continue;
            open = true;
            if (!c.stalled) {
                ssize_t n = ::send(c.fd, body.data() + c.sent, body.size() - c.sent,
                                   MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) {
                    c.sent += static_cast<std::size_t>(n);
                    c.stalledAt = now;
                } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                    c.stalled = c.ended = true;
                    c.endedAt = now;
                    if (c.stalledAt == Clock::time_point{})
                        c.stalledAt = now;
                    continue;
                }
                if (c.sent == body.size() || (c.stalledAt != Clock::time_point{} &&
                                              now - c.stalledAt > std::chrono::seconds(1)))
                    c.stalled = true;
                if (c.stalledAt == Clock::time_point{})
                    c.stalledAt = now;
            }
            char buf[4096];
            ssize_t r = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                c.ended = true;
                c.endedAt = now;
            }
        }
        peak = std::max(peak, peakKiB(pid));
        if (now - lastPage > std::chrono::seconds(2)) {
            answeredDuring = pageAnswers(port, host) && answeredDuring;
            lastPage = Clock::now();
        }
        if (!open || now - start > std::chrono::seconds(120))
            break;
        ::usleep(20000);
    }

    std::vector<double> held;
    int stillOpen = 0;
    for (auto& c : conns) {
        if (!c.ended) {
            ++stillOpen;
            continue;
        }
        held.push_back(std::chrono::duration<double>(c.endedAt - c.stalledAt).count());
    }
    std::ranges::sort(held);
    peak = std::max(peak, peakKiB(pid));
    std::printf("connections: %d, each promised 1000000 bytes and sent %zu\n", count, sendBytes);
    std::printf("assistant peak RSS: %.1f MiB (%.1f MiB before the load)\n", peak / 1024.0,
                baseline / 1024.0);
    if (!held.empty())
        std::printf("stalled connection held: median %.1f s, longest %.1f s\n",
                    held[held.size() / 2], held.back());
    std::printf("still open after 120 s: %d\n", stillOpen);
    std::printf("page answered during the load: %s\n", answeredDuring ? "yes" : "no");

    for (auto& c : conns) {
        if (c.fd >= 0)
            ::close(c.fd);
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    fs::remove_all(home);
    return 0;
}
