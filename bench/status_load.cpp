// The image transfer while the page's status route is hammered: streams a large verified image to
// the simulated NAS through load() (sudo, as an installation does), its progress going through
// the session's update, once with nobody asking for the status and once with 1,000 status
// requests per second on the loopback API; prints the transfer's throughput for both, and the
// status answers' latency under that load, at the page's own pace during the transfer, and at
// 1,000 per second with no transfer.
//
//   bench_status_load [MiB] [rounds] [link rate]   (default 256 MiB, 3 rounds, the link as fast as
//                                                  the machine allows; needs root and the NAS)
// A link rate in tc's notation ("1gbit", "100mbit") shapes the NAS's link as a home network
// would; without it the transfer is bound by the machine's CPU, which the load shares.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/hex.hpp"
#include "core/secret.hpp"
#include "core/shell.hpp"
#include "http/server.hpp"
#include "images/verified_image.hpp"
#include "nas/dial.hpp"
#include "nas/docker/standin.hpp"
#include "nas/simnas.hpp"
#include "session/handler.hpp"
#include "session/session.hpp"
#include "support/docker_archive.hpp"
#include "support/http_exchange.hpp"
#include "support/sign_in.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const char* kRoot = "/volume1/bench-status";

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench_status_load: %s\n", what.c_str());
    std::exit(1);
}

// Status requests at a fixed rate from several threads, each on a new connection as the page's
// fetch may open; every answer's latency in microseconds.
class statusLoad {
  public:
    statusLoad(std::uint16_t port, std::string request, int perSecond, int threads = 16)
        : port_(port), request_(std::move(request)) {
        const auto period = std::chrono::microseconds(1'000'000LL * threads / perSecond);
        const auto t0 = Clock::now();
        for (int t = 0; t < threads; ++t) {
            workers_.emplace_back([this, period, t, threads, t0] {
                auto next = t0 + period * t / threads;
                std::vector<double> mine;
                while (!stop_) {
                    std::this_thread::sleep_until(next);
                    next += period;
                    const auto s = Clock::now();
                    const std::string raw = testhttp::exchange(port_, request_);
                    mine.push_back(
                        std::chrono::duration<double, std::micro>(Clock::now() - s).count());
                    if (raw.compare(0, 12, "HTTP/1.1 200") != 0)
                        ++failed_;
                }
                std::lock_guard lock(mu_);
                latencies_.insert(latencies_.end(), mine.begin(), mine.end());
            });
        }
        start_ = t0;
    }
    // Stops the load; the latencies, sorted.
    std::vector<double> finish() {
        stop_ = true;
        for (auto& w : workers_)
            w.join();
        seconds_ = std::chrono::duration<double>(Clock::now() - start_).count();
        std::sort(latencies_.begin(), latencies_.end());
        return latencies_;
    }
    double rate() const { return seconds_ > 0 ? latencies_.size() / seconds_ : 0; }
    int failed() const { return failed_; }

  private:
    std::uint16_t port_;
    std::string request_;
    std::atomic<bool> stop_{false};
    std::atomic<int> failed_{0};
    std::mutex mu_;
    std::vector<double> latencies_;
    std::vector<std::thread> workers_;
    Clock::time_point start_;
    double seconds_ = 0;
};

double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty())
        return 0;
    return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * sorted.size()))];
}

void printLatency(const char* what, statusLoad& load, const std::vector<double>& l) {
    std::printf("  %-44s %7zu answers %6.0f/s  p50 %7.0f us  p99 %7.0f us  max %7.0f us%s\n", what,
                l.size(), load.rate(), percentile(l, 0.5), percentile(l, 0.99),
                l.empty() ? 0.0 : l.back(), load.failed() ? "  SOME FAILED" : "");
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const std::string rate = argc > 3 ? argv[3] : "";
    simnas::up();
    simnas::reset();
    simnas::layout("ugreen");
    simnas::docker({"install"});
    if (simnas::exec(std::string("mkdir -p ") + kRoot).status != 0)
        die("no install root on the NAS");
    if (!rate.empty() && simnas::runLocal("tc qdisc replace dev qvnas0 root tbf rate " +
                                          qv::shellQuote(rate) + " burst 1mb latency 100ms")
                                 .status != 0)
        die("tc could not shape the link to " + rate);

    char tmpl[] = "/tmp/qv-bench-status-XXXXXX";
    if (!::mkdtemp(tmpl))
        die("mkdtemp");
    const fs::path dir = tmpl;
    const std::string file = (dir / "helper-linux-amd64.tar.gz").string();
    // An image archive with one incompressible layer, as a gzip'd image is.
    std::string layer(mib << 20, '\0');
    {
        std::ifstream random("/dev/urandom", std::ios::binary);
        random.read(layer.data(), static_cast<std::streamsize>(layer.size()));
    }
    const auto archive = qvtest::makeDockerArchive({.layerData = {layer}, .gzip = false});
    layer.clear();
    std::ofstream(file, std::ios::binary) << archive.bytes;
    const qv::imageRecord record{"amd64", fs::path(file).filename().string(),
                                 qv::sha256Hex(archive.bytes),
                                 static_cast<std::int64_t>(archive.bytes.size()), archive.imageID};
    const qv::imageBundle bundle{dir.string(), {record}, nullptr, nullptr};

    auto listening = qv::httpServer::listen(0);
    if (!listening)
        die(listening.error().message());
    std::unique_ptr<qv::httpServer> server = std::move(*listening);
    const std::string host = "127.0.0.1:" + std::to_string(server->port());
    qv::session a(qv::randomSecret(), host, (dir / "known_hosts").string());
    std::thread serving([&] {
        server->serve([&](const qv::httpRequest& r, const qv::Context& ctx) {
            return qv::handler(a, r, ctx);
        });
    });
    const std::string status = "GET /api/status HTTP/1.1\r\nHost: " + host +
                               "\r\nAuthorization: " + testhttp::bearerHeader(a.token.view()) +
                               "\r\nConnection: close\r\n\r\n";

    const qv::connectionInput in = simnas::signIn();
    auto nas = qv::dialNAS(qv::Context::withTimeout(qv::Context::background(), 90s), in,
                           (dir / "known_hosts").string());
    if (!nas)
        die("sign-in failed: " + nas.error().message());

    // One transfer with its progress going into the session's state; the seconds it took.
    auto transfer = [&]() -> double {
        auto image = qv::selectAndVerify(bundle, qv::Context::background(), **nas);
        if (!image)
            die(image.error().message());
        Clock::time_point start = Clock::now(), done{};
        const qv::StageFn stage = [&](qv::step s, const qv::sentence& detail) {
            a.update(qv::runningState(s, detail));
            if (detail == qv::sentence(qv::kImportDetail) && done == Clock::time_point{})
                done = Clock::now();
        };
        // The random file is no image, so the import after the transfer fails; only the
        // transfer is timed.
        const qv::connectedNas connected{*nas, qv::nasPlatform::ugreen,
                                         qv::dockerCli("/usr/local/bin/docker")};
        (void)image->load(qv::Context::withTimeout(qv::Context::background(), 600s), connected,
                          kRoot, stage);
        if (done == Clock::time_point{})
            die("the transfer failed");
        return std::chrono::duration<double>(done - start).count();
    };

    std::printf(
        "image: %llu MiB of random bytes, through sudo into tmpfs on the simulated NAS; "
        "%d rounds; link %s\n",
        static_cast<unsigned long long>(mib), rounds, rate.empty() ? "unshaped" : rate.c_str());
    (void)transfer();  // warm-up: page cache and the NAS's tmpfs
    std::vector<double> quiet, loaded;
    std::vector<double> underLoad, pagePace;
    for (int r = 0; r < rounds; ++r) {
        {
            statusLoad page(server->port(), status, 10, 1);  // about the page's pace
            quiet.push_back(transfer());
            auto l = page.finish();
            pagePace.insert(pagePace.end(), l.begin(), l.end());
        }
        {
            statusLoad load(server->port(), status, 1000);
            loaded.push_back(transfer());
            auto l = load.finish();
            std::printf("  round %d: %.2f s quiet, %.2f s under %.0f status requests/s%s\n", r + 1,
                        quiet.back(), loaded.back(), load.rate(),
                        load.failed() ? " (some failed)" : "");
            underLoad.insert(underLoad.end(), l.begin(), l.end());
        }
    }
    std::sort(quiet.begin(), quiet.end());
    std::sort(loaded.begin(), loaded.end());
    std::sort(underLoad.begin(), underLoad.end());
    std::sort(pagePace.begin(), pagePace.end());
    const double q = quiet[quiet.size() / 2], l = loaded[loaded.size() / 2];
    std::printf(
        "transfer, median: %7.1f MiB/s without status load, %7.1f MiB/s with 1,000 "
        "requests/s (%+.1f %%)\n",
        mib / q, mib / l, (q / l - 1) * 100);

    std::printf("status latency:\n");
    {
        statusLoad idle(server->port(), status, 1000);
        std::this_thread::sleep_for(5s);
        auto lat = idle.finish();
        printLatency("1,000/s, no transfer", idle, lat);
    }
    {
        std::printf("  %-44s %7zu answers          p50 %7.0f us  p99 %7.0f us  max %7.0f us\n",
                    "10/s during the transfer (page pace)", pagePace.size(),
                    percentile(pagePace, 0.5), percentile(pagePace, 0.99),
                    pagePace.empty() ? 0.0 : pagePace.back());
        std::printf("  %-44s %7zu answers          p50 %7.0f us  p99 %7.0f us  max %7.0f us\n",
                    "1,000/s during the transfer", underLoad.size(), percentile(underLoad, 0.5),
                    percentile(underLoad, 0.99), underLoad.empty() ? 0.0 : underLoad.back());
    }

    (*nas)->Close();
    server->shutdown(2s);
    serving.join();
    server->stop(10s);
    fs::remove_all(dir);
    simnas::reset();  // also takes the link's shaping off
    return 0;
}
