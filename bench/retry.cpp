// An installation tried again after its image transfer was cut halfway, against a first
// installation, on the simulated NAS with the docker stand-in: bytes the assistant streamed and
// wall time of each run. The cut is made on the assistant's side: the image's reader fails once
// half of the file has been handed to the connection.
//
//   bench_retry [MiB] [RATE]  (default 480; RATE, a tc rate such as 100mbit, shapes the simulated
//                             NAS's link like a home network; needs root and the simulated NAS)
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/embedded.hpp"
#include "core/secret.hpp"
#include "core/shell.hpp"
#include "inspection/discover.hpp"
#include "install/install_plan.hpp"
#include "install/install_run.hpp"
#include "nas/dial.hpp"
#include "nas/docker/standin.hpp"
#include "nas/simnas.hpp"
#include "support/counting_remote.hpp"
#include "support/sign_in.hpp"

#include "padded_image.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct outcome {
    bool ok = false;
    std::string message;
    double seconds = 0;
    std::int64_t streamed = 0;
};

outcome installOnce(const std::shared_ptr<qv::imageBundle>& images, const std::string& known,
                    std::int64_t cutAt) {
    outcome out;
    const auto t0 = Clock::now();
    const qv::Context ctx =
        qv::Context::withTimeout(qv::Context::background(), std::chrono::minutes(45));
    auto link = qv::dialNAS(ctx, simnas::signIn("ugreen"), known);
    if (!link) {
        out.message = link.error().message();
        return out;
    }
    auto docker = qv::discover(ctx, **link);
    if (!docker) {
        out.message = docker.error().message();
        (*link)->Close();
        return out;
    }
    // The cut is made on the assistant's side, once cutAt bytes have gone (negative: never).
    auto metered = std::make_shared<qvtest::CountingRemote>(*link);
    if (cutAt >= 0)
        metered->cutAfter = cutAt;
    const qv::connectedNas nas{metered, qv::nasPlatform::ugreen, qv::dockerCli(*docker)};
    qv::selection sel;
    sel.Movies = "/volume1/Filme";
    sel.MovieFolders = {"/volume1/Filme"};
    sel.Series = "/volume2/Serien";
    sel.SeriesFolders = {"/volume2/Serien"};
    sel.Port = 9487;
    auto plan = qv::installPlan::make(sel, {.platform = qv::nasPlatform::ugreen,
                                            .host = simnas::kHost,
                                            .images = images,
                                            .token = qv::randomSecret()});
    if (!plan) {
        out.message = plan.error().message();
        metered->Close();
        return out;
    }
    const qv::Status st = qv::installUsingImage(ctx, nas, *plan, qv::embeddedHelperPayload(),
                                                [](const qv::progress&) {});
    out.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    out.streamed = metered->sent;
    out.ok = static_cast<bool>(st);
    if (!st)
        out.message = st.error().message();
    metered->Close();
    return out;
}

// The link's rate, a tc rate such as 100mbit, or empty: unshaped.
std::string rate;

// An empty NAS; a reset also undoes the link's shaping, so it is shaped again.
void freshNas() {
    simnas::stopHelpers();
    simnas::reset();
    simnas::layout("ugreen");
    simnas::docker({"install"});
    if (!rate.empty() && simnas::runLocal("tc qdisc replace dev qvnas0 root tbf rate " +
                                          qv::shellQuote(rate) + " burst 1mb latency 100ms")
                                 .status != 0) {
        std::fprintf(stderr, "tc could not shape the link to %s\n", rate.c_str());
        std::exit(1);
    }
}

void print(const char* name, const outcome& o, std::int64_t total) {
    std::printf("%-34s %-6s %12lld bytes (%5.1f %% of the image) %8.1f s  %s\n", name,
                o.ok ? "ready" : "failed", static_cast<long long>(o.streamed),
                100.0 * static_cast<double>(o.streamed) / static_cast<double>(total), o.seconds,
                o.message.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const long mib = argc > 1 ? std::atol(argv[1]) : 480;
    if (mib <= 0) {
        std::fprintf(stderr, "usage: bench_retry [MiB] [RATE]\n");
        return 2;
    }
    rate = argc > 2 ? argv[2] : "";
    simnas::up();
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("qv-bench-retry-" + qv::randomSecret().substr(0, 8));
    std::filesystem::create_directories(dir / "images");
    const std::string known = (dir / "known_hosts").string();

    const auto made = qvbench::paddedImage(dir / "images", mib);
    if (!made)
        return 1;
    const qv::imageRecord record = *made;
    auto images = std::make_shared<qv::imageBundle>();
    images->root = (dir / "images").string();
    images->records = {record};

    freshNas();
    const outcome first = installOnce(images, known, -1);
    freshNas();
    const outcome cut = installOnce(images, known, record.Bytes / 2);
    const std::string arrived =
        simnas::exec("stat -c %s /volume1/docker/quorvia-helper/helper-image.tar.gz").output;
    const outcome retry = installOnce(images, known, -1);

    std::printf("image: %lld bytes; on the NAS after the cut: %s",
                static_cast<long long>(record.Bytes), arrived.c_str());
    print("first installation", first, record.Bytes);
    print("attempt cut at 50 %", cut, record.Bytes);
    print("retry after the cut", retry, record.Bytes);

    simnas::stopHelpers();
    simnas::reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return first.ok && !cut.ok && retry.ok ? 0 : 1;
}
