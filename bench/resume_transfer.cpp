// A continued image transfer against a first one on the simulated NAS: an image archive of about
// 480 MB (one layer of incompressible bytes, which the docker stand-in loads and checks), a first
// load into an empty install root, and a retry after a link that dropped at half of the image.
// Prints the bytes each sent and the wall time of the whole load (transfer, the NAS's digest
// check, the import), every run and the median.
//
//   bench_resume_transfer [runs]        (default 3; needs root and the simulated NAS)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/shell.hpp"
#include "figures.hpp"
#include "images/verified_image.hpp"
#include "nas/dial.hpp"
#include "nas/docker/standin.hpp"
#include "nas/simnas.hpp"
#include "support/counting_remote.hpp"
#include "support/layer_image.hpp"
#include "support/sign_in.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char* kRoot = "/volume1/docker/quorvia-helper";
constexpr std::int64_t kLayerBytes = 480000000;

void check(bool ok, const std::string& what) {
    if (!ok) {
        std::fprintf(stderr, "bench_resume_transfer: %s\n", what.c_str());
        std::exit(1);
    }
}

// An empty install root and a Docker without images.
void emptyNas() {
    check(simnas::exec(std::string("rm -rf ") + kRoot +
                       " /var/lib/qvnas/docker/images && umask 077 && mkdir -p " + kRoot)
                  .status == 0,
          "no install root on the NAS");
}

struct run {
    double seconds = 0;
    std::int64_t sent = 0;
    std::int64_t before = 0;  // bytes on the NAS when the run began
    double transfer = 0;      // seconds until the file was complete on the NAS
};

run loadOnce(const qv::RemotePtr& nas, const qv::imageBundle& bundle, bool resume,
             std::optional<std::int64_t> cutAfter = std::nullopt) {
    qv::Context ctx = qv::Context::withTimeout(qv::Context(), std::chrono::minutes(10));
    auto image = qv::selectAndVerify(bundle, ctx, *nas);
    check(image.has_value(), "verification: " + (image ? "" : image.error().message()));
    qvtest::CountingRemote counting(nas);
    counting.cutAfter = cutAfter;
    if (cutAfter) {
        counting.beforeCut = [&] {
            (void)qvtest::waitForSizeOnNas(std::string(kRoot) + "/helper-image.tar.gz", *cutAfter);
        };
    }
    const qv::connectedNas connected{qv::RemotePtr(qv::RemotePtr(), &counting),
                                     qv::nasPlatform::ugreen,
                                     qv::dockerCli("/usr/local/bin/docker")};
    run r;
    const std::string size =
        simnas::exec(std::string("stat -c %s ") + kRoot + "/helper-image.tar.gz 2>/dev/null")
            .output;
    r.before = size.empty() ? 0 : std::stoll(size);
    const auto t0 = Clock::now();
    const auto st = image->load(
        ctx, connected, kRoot,
        [&](qv::step, const qv::sentence& detail) {
            if (detail == qv::sentence(qv::kImportDetail))
                r.transfer = std::chrono::duration<double>(Clock::now() - t0).count();
        },
        resume);
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    r.sent = counting.sent;
    check(cutAfter ? !st : static_cast<bool>(st),
          cutAfter ? "the cut transfer succeeded" : "load: " + (st ? "" : st.error().message()));
    return r;
}

template <class T>
double median(const std::vector<run>& runs, T run::*field) {
    std::vector<double> v;
    for (const auto& r : runs)
        v.push_back(static_cast<double>(r.*field));
    return qvbench::median(std::move(v));
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    char tmpl[] = "/tmp/qv-bench-resume-XXXXXX";
    check(::mkdtemp(tmpl) != nullptr, "no scratch folder");
    const std::string dir = tmpl;
    const qv::imageRecord rec = qvtest::makeLayerImage(dir, kLayerBytes);
    const qv::imageBundle bundle{dir, {rec}, nullptr, nullptr};

    simnas::up();
    simnas::reset();
    simnas::docker({"install"});
    simnas::docker({"processor", "x86_64"});
    auto dialed = qv::dialNAS(qv::Context::withTimeout(qv::Context(), std::chrono::seconds(90)),
                              simnas::signIn(), dir + "/known_hosts");
    check(dialed.has_value(), "sign-in: " + (dialed ? "" : dialed.error().message()));
    const qv::RemotePtr nas = *dialed;

    std::vector<run> first, retry;
    for (int i = 0; i < rounds; ++i) {
        emptyNas();
        first.push_back(loadOnce(nas, bundle, false));
        emptyNas();
        (void)loadOnce(nas, bundle, false, rec.Bytes / 2);
        retry.push_back(loadOnce(nas, bundle, true));
    }
    nas->Close();

    std::printf("image: %lld bytes (%.1f MB), signed in through sudo, cut at half of it\n",
                static_cast<long long>(rec.Bytes), static_cast<double>(rec.Bytes) / 1e6);
    for (int i = 0; i < rounds; ++i) {
        std::printf(
            "  run %d: first %5.2f s (file complete after %4.2f s), %lld bytes sent; retry %5.2f s "
            "(file complete after %4.2f s), %lld bytes on the NAS before, %lld bytes sent\n",
            i + 1, first[i].seconds, first[i].transfer, static_cast<long long>(first[i].sent),
            retry[i].seconds, retry[i].transfer, static_cast<long long>(retry[i].before),
            static_cast<long long>(retry[i].sent));
    }
    const double f = median(first, &run::seconds), r = median(retry, &run::seconds);
    std::printf("median until the file is complete: first %.2f s, retry %.2f s\n",
                median(first, &run::transfer), median(retry, &run::transfer));
    std::printf(
        "median of %d: first load %.2f s, %.0f bytes sent; retry %.2f s, %.0f bytes "
        "sent (%.1f %% of the image); retry/first time %.2f\n",
        rounds, f, median(first, &run::sent), r, median(retry, &run::sent),
        100.0 * median(retry, &run::sent) / static_cast<double>(rec.Bytes), r / f);

    simnas::reset();
    fs::remove_all(dir);
    return 0;
}
