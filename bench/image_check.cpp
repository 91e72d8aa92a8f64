// The local part of „Prüfen": selectAndVerify on a large image file, each round once as the run
// checked it before (the whole file hashed at the install request) and once with the check
// done while the user signs in (the verdict taken over). Also the worst case, an install
// request at the very start that awaits the running check, and how long the background check
// itself takes. Prints figures; it is not a test.
//
//   bench_image_check [--mib N] [--rounds N] [--cold]
//
// --cold drops the image file's pages from the page cache before every timed step (for that file
// only), as after a restart of the computer.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "figures.hpp"
#include "images/early_check.hpp"
#include "images/verified_image.hpp"
#include "support/image_files.hpp"
#include "support/uname_remote.hpp"

namespace {

namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

void check(bool ok, const std::string& what) {
    if (!ok) {
        std::fprintf(stderr, "bench_image_check: %s\n", what.c_str());
        std::exit(1);
    }
}

template <class F>
double timed(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return Seconds(std::chrono::steady_clock::now() - start).count();
}

void verifyOnce(const qv::imageBundle& bundle) {
    qvtest::UnameRemote nas;
    auto image = qv::selectAndVerify(bundle, qv::Context(), nas);
    check(image.has_value(), image ? "" : image.error().message());
}

void row(const char* what, const std::vector<double>& rounds) {
    std::printf("%-34s median %9.4f s  rounds", what, qvbench::median(rounds));
    for (double r : rounds)
        std::printf(" %.4f", r);
    std::printf("\n");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    std::int64_t mib = 500;
    int rounds = 5;
    bool cold = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--cold") == 0)
            cold = true;
        else if (std::strcmp(argv[i], "--mib") == 0 && i + 1 < argc)
            mib = std::atoll(argv[++i]);
        else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
            rounds = std::atoi(argv[++i]);
    }
    check(mib > 0 && rounds > 0, "usage: bench_image_check [--mib N] [--rounds N]");

    qvtest::ScratchDir dir;
    const std::string path = dir / "helper-linux-amd64.tar.gz";
    check(qvbench::writeRandomFile(path, mib), "cannot write a random file");
    const auto bytes = static_cast<std::int64_t>(fs::file_size(path));
    qv::uniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    auto digest = qv::imageDigest(qv::Context(), fd.get());
    check(digest.has_value(), "hash failed");
    fd.reset();
    qv::imageBundle bundle;
    bundle.root = dir.path().string();
    bundle.records = {
        {"amd64", "helper-linux-amd64.tar.gz", *digest, bytes, "sha256:" + std::string(64, 'a')}};
    // The image folder's file has lain there a while when the user signs in.
    ::sleep(2);

    auto evict = [&] {
        if (!cold)
            return;
        qv::uniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        check(f.get() >= 0 && ::fdatasync(f.get()) == 0 &&
                  ::posix_fadvise(f.get(), 0, 0, POSIX_FADV_DONTNEED) == 0,
              "cannot drop the file's pages");
    };
    std::printf("image %lld MiB, %d rounds, page cache %s\n", static_cast<long long>(mib), rounds,
                cold ? "cold" : "warm");
    std::vector<double> before, background, after, awaited;
    for (int i = 0; i < rounds; ++i) {
        bundle.early.reset();
        evict();
        before.push_back(timed([&] { verifyOnce(bundle); }));

        // Start-up begins the check; the user takes longer to sign in than the check needs.
        std::atomic<bool> ended = false;
        qv::earlyCheckOptions watched;
        watched.read = [&ended](const qv::Context&, int f,
                                std::span<char> buf) -> qv::Result<std::size_t> {
            const ssize_t n = ::read(f, buf.data(), buf.size());
            if (n < 0)
                return qv::fail(qv::Error::system(errno, "read"));
            if (n == 0)
                ended = true;
            return static_cast<std::size_t>(n);
        };
        bundle.early = std::make_shared<qv::earlyCheck>(watched);
        evict();
        background.push_back(timed([&] {
            bundle.early->startFolder(bundle.root, bundle.records);
            while (!ended)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the verdict stored
        evict();
        after.push_back(timed([&] { verifyOnce(bundle); }));

        // The install request at the very start: the run awaits the running check.
        bundle.early = std::make_shared<qv::earlyCheck>();
        evict();
        awaited.push_back(timed([&] {
            bundle.early->startFolder(bundle.root, bundle.records);
            verifyOnce(bundle);
        }));
    }
    bundle.early.reset();
    row("before: hashed at the request", before);
    row("after: verdict taken over", after);
    row("after: request at start, awaited", awaited);
    row("background check itself", background);
    return 0;
}
