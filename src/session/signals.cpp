// The handler only counts and writes one byte to a pipe; a thread of its own turns the byte
// into the end of the context. A second signal needs no thread: the handler exits itself, and
// deletes the launch page first.
#include "session/signals.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>

namespace qv {
namespace {

std::atomic<int> received{0};
int wakeWrite = -1;
char abruptPath[4096];
std::atomic<bool> abruptArmed{false};

extern "C" void onTerminationSignal(int sig) {
    if (received.fetch_add(1) > 0) {
        if (abruptArmed.exchange(false))
            ::unlink(abruptPath);
        ::_exit(128 + sig);
    }
    const int saved = errno;
    const char byte = 1;
    ssize_t n = ::write(wakeWrite, &byte, 1);
    (void)n;
    errno = saved;
}

}  // namespace

Context watchTerminationSignals() {
    static std::once_flag once;
    static Context signalled = Context::withCancel(Context::background());
    std::call_once(once, [] {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return;  // without the pipe the signals keep their default: the process ends
        wakeWrite = fds[1];
        const int wakeRead = fds[0];
        std::thread([wakeRead, ctx = signalled] {
            char byte = 0;
            for (;;) {
                ssize_t n = ::read(wakeRead, &byte, 1);
                if (n == 1)
                    break;
                if (n < 0 && errno == EINTR)
                    continue;
                return;
            }
            ctx.cancel();
        }).detach();
        struct sigaction sa {};
        sa.sa_handler = onTerminationSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        ::sigaction(SIGINT, &sa, nullptr);
        ::sigaction(SIGTERM, &sa, nullptr);
        ::sigaction(SIGHUP, &sa, nullptr);
    });
    return signalled;
}

void removeAtAbruptEnd(const char* path) {
    abruptArmed.store(false);
    if (!path || std::strlen(path) >= sizeof abruptPath)
        return;
    std::memcpy(abruptPath, path, std::strlen(path) + 1);
    abruptArmed.store(true);
}

}  // namespace qv
