// How long the assistant needs, with the shipped link-watch figures, to notice a NAS whose link
// silently went away (the NAS's end of the link set down: nothing answers, nothing resets):
// from the cut to the failed command, while an image streams and while a silent import runs
// (a command that prints nothing, as docker load does for minutes). The steps turn the failed
// command into their failed state at once, so this is the time to the failed state. Prints each
// run and the median of the runs.
//
//   bench_link_watch [runs]        (default 3; needs root and the simulated NAS)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "nas/dial.hpp"
#include "nas/simnas.hpp"
#include "support/endless_reader.hpp"
#include "support/sign_in.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using simnas::endlessReader;

// One run: signs in, starts the command, cuts the link after two seconds and returns the
// seconds from the cut to the command's end, or -1 when it did not fail as a lost connection.
double oneRun(bool streaming, const std::string& known) {
    auto remote = qv::dialNAS(qv::Context::withTimeout(qv::Context::background(), 90s),
                              simnas::signIn(), known);
    if (!remote) {
        std::fprintf(stderr, "sign-in failed: %s\n", remote.error().message().c_str());
        return -1;
    }
    auto* stream = dynamic_cast<qv::streamRemote*>(remote->get());
    qv::RunResult r;
    Clock::time_point ended;
    std::thread runner([&] {
        const auto ctx = qv::Context::withTimeout(qv::Context::background(), 900s);
        if (streaming) {
            endlessReader input;
            r = stream->RunStream(ctx, "echo $$ > /tmp/qv-bench-pid; exec cat > /dev/null", input);
        } else {
            r = (*remote)->Run(ctx, "echo $$ > /tmp/qv-bench-pid; exec sleep 900");
        }
        ended = Clock::now();
    });
    std::this_thread::sleep_for(2s);
    const Clock::time_point cut = Clock::now();
    (void)simnas::cutLink();
    runner.join();
    (*remote)->Close();
    simnas::restoreLink();
    // The command left running on the NAS, by the number it wrote down.
    (void)simnas::exec("kill -KILL \"$(cat /tmp/qv-bench-pid)\"; rm -f /tmp/qv-bench-pid");
    if (!r.error || !r.error->is(qv::ErrorKind::ConnectionLost)) {
        std::fprintf(stderr, "the command did not fail as a lost connection: %s\n",
                     r.error ? r.error->message().c_str() : "success");
        return -1;
    }
    return std::chrono::duration<double>(ended - cut).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    simnas::up();
    simnas::reset();
    char tmpl[] = "/tmp/qv-bench-link-XXXXXX";
    if (!::mkdtemp(tmpl))
        return 1;
    const std::string known = std::string(tmpl) + "/known_hosts";
    const qv::linkWatch shipped;
    std::printf("shipped figures: keepalive %llds/%llds/%d, unacknowledged %llds, quiet %llds\n",
                static_cast<long long>(shipped.keepIdle / 1s),
                static_cast<long long>(shipped.keepInterval / 1s), shipped.keepCount,
                static_cast<long long>(shipped.unacknowledged / 1s),
                static_cast<long long>(shipped.quietSend / 1s));
    int status = 0;
    for (const bool streaming : {true, false}) {
        std::vector<double> times;
        for (int i = 0; i < runs; ++i) {
            const double t = oneRun(streaming, known);
            if (t < 0) {
                status = 1;
                continue;
            }
            std::printf("%s run %d: %.1f s from the cut to the failed command\n",
                        streaming ? "stream" : "silent import", i + 1, t);
            std::fflush(stdout);
            times.push_back(t);
        }
        if (!times.empty()) {
            std::sort(times.begin(), times.end());
            std::printf("%s: median %.1f s of %zu runs\n", streaming ? "stream" : "silent import",
                        times[times.size() / 2], times.size());
        }
    }
    std::filesystem::remove_all(tmpl);
    return status;
}
