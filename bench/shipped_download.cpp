// The shipped configuration on a home line, on the simulated NAS with the docker stand-in: the
// image fetched from a local HTTPS download host paced like a home line, „Installieren“ right
// after the sign-in and after the user has spent a while choosing folders, against the same run
// with the image already on the computer and against an expert doing it by hand (download,
// sha256sum, the archive streamed into docker load over SSH, docker run).
//
//   bench_shipped_download [MiB] [MBIT] [CHOOSE_S] [NAS_RATE]
//     MiB       image size (default 150)
//     MBIT      the download host's pace in Mbit/s (default 50)
//     CHOOSE_S  seconds between sign-in and „Installieren“ in the choosing round (default 30)
//     NAS_RATE  a tc rate for the simulated NAS's link (default 1gbit; "-": unshaped; "none": no
//               NAS at all, only the computer's side: „Installieren“ to the verified local file)
// Needs root and the simulated NAS (except with "none").
#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "core/embedded.hpp"
#include "core/secret.hpp"
#include "core/shell.hpp"
#include "images/image_keeper.hpp"
#include "images/verified_image.hpp"
#include "inspection/discover.hpp"
#include "install/container_args.hpp"
#include "install/install_plan.hpp"
#include "install/install_run.hpp"
#include "nas/dial.hpp"
#include "nas/docker/standin.hpp"
#include "nas/simnas.hpp"
#include "support/image_files.hpp"
#include "support/sign_in.hpp"

#include "padded_image.hpp"

namespace {

using Clock = std::chrono::steady_clock;
const std::string kHost = "download.quorvia.example";

struct signedIn {
    qv::RemotePtr link;
    std::string docker;
};

std::string known;
std::string rate;

signedIn signIn(const qv::Context& ctx) {
    auto link = qv::dialNAS(ctx, simnas::signIn("ugreen"), known);
    if (!link) {
        std::fprintf(stderr, "sign-in: %s\n", link.error().message().c_str());
        std::exit(1);
    }
    auto docker = qv::discover(ctx, **link);
    if (!docker) {
        std::fprintf(stderr, "discovery: %s\n", docker.error().message().c_str());
        std::exit(1);
    }
    return {*link, *docker};
}

void freshNas() {
    simnas::stopHelpers();
    simnas::reset();
    simnas::layout("ugreen");
    simnas::docker({"install"});
    if (rate != "-" && simnas::runLocal("tc qdisc replace dev qvnas0 root tbf rate " +
                                        qv::shellQuote(rate) + " burst 1mb latency 100ms")
                               .status != 0) {
        std::fprintf(stderr, "tc could not shape the link to %s\n", rate.c_str());
        std::exit(1);
    }
}

// „Installieren“ to „Bereit“ (or the failure) of one run; keeper set: the download is begun at
// the sign-in, as the assistant does, and the request comes choose seconds later.
double installRound(const std::shared_ptr<qv::imageBundle>& images, qv::imageKeeper* keeper,
                    std::chrono::seconds choose, bool& ok) {
    freshNas();
    const qv::Context ctx =
        qv::Context::withTimeout(qv::Context::background(), std::chrono::minutes(45));
    signedIn nas = signIn(ctx);
    if (keeper)
        keeper->prefetch(images->records.front());
    std::this_thread::sleep_for(choose);
    qv::selection sel;
    sel.Movies = "/volume1/Filme";
    sel.MovieFolders = {"/volume1/Filme"};
    sel.Port = 9487;
    auto plan = qv::installPlan::make(sel, {.platform = qv::nasPlatform::ugreen,
                                            .host = simnas::kHost,
                                            .images = images,
                                            .token = qv::randomSecret()});
    const auto t0 = Clock::now();
    const qv::connectedNas connected{nas.link, qv::nasPlatform::ugreen, qv::dockerCli(nas.docker)};
    const qv::Status st = qv::installUsingImage(ctx, connected, *plan, qv::embeddedHelperPayload(),
                                                [](const qv::progress&) {});
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    ok = static_cast<bool>(st);
    if (!st)
        std::fprintf(stderr, "installation: %s\n", st.error().message().c_str());
    nas.link->Close();
    return seconds;
}

// The expert: curl from the same paced host, sha256sum, the archive streamed into docker load
// over one SSH session, docker run. From the first byte asked for to docker run's return.
double expertRound(const std::string& url, const std::string& caFile, int port,
                   const std::string& file, const qv::imageRecord& record, bool& ok) {
    freshNas();
    const qv::Context ctx =
        qv::Context::withTimeout(qv::Context::background(), std::chrono::minutes(45));
    signedIn nas = signIn(ctx);
    const auto t0 = Clock::now();
    ok = simnas::runLocal("curl -sf --cacert " + qv::shellQuote(caFile) + " --connect-to " +
                          qv::shellQuote(kHost + ":443:127.0.0.1:" + std::to_string(port)) +
                          " -o " + qv::shellQuote(file) + " " + qv::shellQuote(url))
             .status == 0;
    const auto sum = simnas::runLocal("sha256sum " + qv::shellQuote(file));
    ok = ok && sum.output.starts_with(record.SHA256);
    auto* streaming = dynamic_cast<qv::streamRemote*>(nas.link.get());
    qv::uniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    qv::FileReader in(fd.get());
    ok = ok && streaming &&
         streaming->RunStream(ctx, qv::shellQuote(nas.docker) + " load", in).ok() &&
         nas.link
             ->Run(ctx, qv::commandArgs({nas.docker, "run", "-d", "--name", "quorvia-helper",
                                         "--publish", "9487:9487", record.ImageID}))
             .ok();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    nas.link->Close();
    std::filesystem::remove(file);
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const long mib = argc > 1 ? std::atol(argv[1]) : 150;
    const double mbit = argc > 2 ? std::atof(argv[2]) : 50;
    const long choose = argc > 3 ? std::atol(argv[3]) : 30;
    rate = argc > 4 ? argv[4] : "1gbit";
    if (mib <= 0 || mbit <= 0 || choose < 0) {
        std::fprintf(stderr, "usage: bench_shipped_download [MiB] [MBIT] [CHOOSE_S] [NAS_RATE]\n");
        return 2;
    }
    const bool withNas = rate != "none";
    if (withNas)
        simnas::up();
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("qv-bench-shipped-" + qv::randomSecret().substr(0, 8));
    for (const char* sub : {"images", "files", "certs", "tmp"})
        std::filesystem::create_directories(dir / sub);
    known = (dir / "known_hosts").string();

    const auto made = qvbench::paddedImage(dir / "images", mib);
    if (!made)
        return 1;
    const qv::imageRecord record = *made;
    std::filesystem::copy_file(dir / "images" / record.File, dir / "files" / "linux-amd64.tar.gz");
    const auto bytesPerSecond = static_cast<long long>(mbit * 1e6 / 8);
    qvtest::writeFile((dir / "files" / "mode").string(), "pace " + std::to_string(bytesPerSecond));
    qvtest::HttpsServer server((dir / "certs").string(), (dir / "files").string(), kHost);

    qv::imageKeeperOptions options;
    options.download.host = kHost;
    options.download.connectTo = "127.0.0.1:" + std::to_string(server.port());
    options.download.caFile = server.caFile();
    options.download.tempDir = (dir / "tmp").string();

    auto local = std::make_shared<qv::imageBundle>();
    local->root = (dir / "images").string();
    local->records = {record};

    const auto downloading = [&](qv::imageKeeper& keeper) {
        auto b = std::make_shared<qv::imageBundle>();
        b->root = (dir / "none").string();
        b->records = {record};
        b->prepare = keeper.hook();
        return b;
    };

    std::printf("image %lld bytes, download host paced to %.0f Mbit/s, NAS link %s\n",
                static_cast<long long>(record.Bytes), mbit, rate.c_str());
    bool ok = true, all = true;
    if (!withNas) {
        // The computer's side alone: from „Installieren“ to the verified file in hand.
        const auto obtainAfter = [&](std::chrono::seconds wait) {
            qv::imageKeeper keeper({}, options);
            keeper.prefetch(record);
            std::this_thread::sleep_for(wait);
            const auto t0 = Clock::now();
            auto file = keeper.obtain(qv::Context::background(), record);
            const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
            all = all && file.has_value();
            return seconds;
        };
        const double now = obtainAfter(std::chrono::seconds(0));
        const double later = obtainAfter(std::chrono::seconds(choose));
        const auto t0 = Clock::now();
        const bool fetched =
            simnas::runLocal(
                "curl -sf --cacert " + qv::shellQuote(server.caFile()) + " --connect-to " +
                qv::shellQuote(kHost + ":443:127.0.0.1:" + std::to_string(server.port())) + " -o " +
                qv::shellQuote((dir / "tmp" / "expert.tar.gz").string()) + " " +
                qv::shellQuote(qv::helperImageURL(kHost, "amd64")) + " && sha256sum " +
                qv::shellQuote((dir / "tmp" / "expert.tar.gz").string()))
                .output.starts_with(record.SHA256);
        const double expert = std::chrono::duration<double>(Clock::now() - t0).count();
        all = all && fetched;
        std::printf("%-52s %8.1f s\n", "„Installieren“ 0 s after the sign-in: file in hand", now);
        std::printf("„Installieren“ %ld s after the sign-in: file in hand %14.1f s\n", choose,
                    later);
        std::printf("%-52s %8.1f s\n", "expert: curl and sha256sum", expert);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        return all ? 0 : 1;
    }
    const double onComputer = installRound(local, nullptr, std::chrono::seconds(0), ok);
    all = all && ok;
    std::printf("%-48s %-6s %8.1f s\n", "image already on the computer", ok ? "ready" : "failed",
                onComputer);
    double atOnce = 0, chosen = 0;
    {
        qv::imageKeeper keeper({}, options);
        atOnce = installRound(downloading(keeper), &keeper, std::chrono::seconds(0), ok);
        all = all && ok;
    }
    std::printf("%-48s %-6s %8.1f s\n", "download, „Installieren“ 0 s after the sign-in",
                ok ? "ready" : "failed", atOnce);
    {
        qv::imageKeeper keeper({}, options);
        chosen = installRound(downloading(keeper), &keeper, std::chrono::seconds(choose), ok);
        all = all && ok;
    }
    char label[96];
    std::snprintf(label, sizeof label, "download, „Installieren“ %ld s after the sign-in", choose);
    std::printf("%-48s %-6s %8.1f s\n", label, ok ? "ready" : "failed", chosen);
    const double expert =
        expertRound(qv::helperImageURL(kHost, "amd64"), server.caFile(), server.port(),
                    (dir / "tmp" / "expert.tar.gz").string(), record, ok);
    all = all && ok;
    std::printf("%-48s %-6s %8.1f s\n", "expert by hand", ok ? "done" : "failed", expert);
    std::printf("0 s round - expert: %+.1f s; %ld s round - image on the computer: %+.1f s\n",
                atOnce - expert, choose, chosen - onComputer);

    simnas::stopHelpers();
    simnas::reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return all ? 0 : 1;
}
