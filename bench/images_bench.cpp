// Measures the helper image path against the standard tools, side by side in one run: local
// hashing against sha256sum, the download against the curl command line from the same local
// HTTPS server, the transfer against OpenSSH's ssh 'cat > f' into the simulated NAS, and the peak
// resident memory with a large image. Prints figures; it is not a test.
//
//   images_bench [all|hash|download|transfer|rss] [--mib N] [--rss-mib N]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "core/hex.hpp"
#include "core/settings.hpp"
#include "core/shell.hpp"
#include "figures.hpp"
#include "images/download.hpp"
#include "images/verified_image.hpp"
#include "nas/dial.hpp"
#include "nas/simnas.hpp"
#include "support/image_files.hpp"
#include "support/sign_in.hpp"
#include "support/uname_remote.hpp"

namespace {

namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;
// Each comparison runs its two sides in turn this many times and keeps the fastest time of each,
// since outside load can only make a round slower.
constexpr int kRounds = 3;

// Wall time of one call in seconds, on a clock that never steps back. f's result is dropped, so
// callers put their check inside the timed lambda.
template <class F>
double timed(F&& f) {
    auto start = std::chrono::steady_clock::now();
    f();
    return Seconds(std::chrono::steady_clock::now() - start).count();
}

// Ends the process with status 1 on the first failure, so no figure is printed for work that went
// wrong. Callers build the message even when ok is true.
void check(bool ok, const std::string& what) {
    if (!ok) {
        std::cerr << "images_bench: " << what << "\n";
        std::exit(1);
    }
}

// Returns the command's own exit status. std::system gives a wait status, which must be decoded
// first; a command ended by a signal yields -1, so a comparison with 0 fails for it too.
int shell(const std::string& line) {
    int st = std::system(line.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Takes the digest from sha256sum rather than from the code under measurement, so verification is
// held against an independent result. The tool prints 64 hex digits before the file name, hence
// the substr.
qv::imageRecord recordOf(const std::string& path) {
    auto r = simnas::runLocal("sha256sum " + qv::shellQuote(path));
    check(r.status == 0, "sha256sum failed");
    return {"amd64", fs::path(path).filename(), r.output.substr(0, 64),
            static_cast<std::int64_t>(fs::file_size(path)), "sha256:" + std::string(64, 'a')};
}

// ours and theirs are seconds, so theirs / ours is our speed relative to the tool's. For 512 MiB
// in 2.0 s against 1.9 s it prints 256.0 and 269.5 MiB/s, ratio 0.950. The goal is only printed
// and does not change the exit status.
void report(const char* what, std::int64_t bytes, double ours, double theirs, const char* tool,
            double goal) {
    double mb = static_cast<double>(bytes) / 1048576.0;
    std::printf("%-9s %7.0f MiB  ours %8.1f MiB/s  %-10s %8.1f MiB/s  ratio %.3f (goal >= %.2f)\n",
                what, mb, mb / ours, tool, mb / theirs, theirs / ours, goal);
    std::fflush(stdout);
}

void benchHash(const std::string& file, const qv::imageRecord& rec) {
    // The root is the file's folder because the record holds the bare file name. No early check is
    // attached, so no verdict from one can be taken over.
    qv::imageBundle bundle{fs::path(file).parent_path(), {rec}, nullptr, nullptr};
    qvtest::UnameRemote nas;
    // The start value lies far above any real time, so the first round replaces it.
    double ours = 1e9, theirs = 1e9;
    for (int i = 0; i < kRounds; ++i) {
        // The tool's time includes starting the shell and the process.
        theirs = std::min(theirs, timed([&] {
                              check(shell("sha256sum " + qv::shellQuote(file) + " >/dev/null") == 0,
                                    "sha256sum");
                          }));
        ours = std::min(ours, timed([&] {
                            auto image = qv::selectAndVerify(bundle, qv::Context(), nas);
                            check(image.has_value(), "verification failed");
                        }));
    }
    report("hash", rec.Bytes, ours, theirs, "sha256sum", 0.95);
}

// Serves the image over local HTTPS under the real download host's name. The folders are declared
// before the server and so are destroyed after it.
struct ServedFile {
    qvtest::ScratchDir certs, files;
    std::optional<qvtest::HttpsServer> server;
    std::string host;
    explicit ServedFile(const std::string& file) {
        std::string name(qv::settings::downloadHost);
        // Cuts off a port: "host:443" becomes "host". Without a colon, find gives npos and substr
        // keeps the whole name.
        host = name.substr(0, name.find(':'));
        // A link saves copying a large image. The path must be absolute, as a relative one would
        // be resolved from the link's folder.
        fs::create_symlink(file, files.path() / "linux-amd64.tar.gz");
        server.emplace(certs.path().string(), files.path().string(), host);
    }
    // The host name stays the real one while connectTo leads to the loopback port; caFile names
    // the local server's authority.
    qv::DownloadOptions options(const std::string& tempDir) const {
        qv::DownloadOptions o;
        o.host = std::string(qv::settings::downloadHost);
        o.connectTo = "127.0.0.1:" + std::to_string(server->port());
        o.caFile = server->caFile();
        o.tempDir = tempDir;
        return o;
    }
};

// Makes a new client for each download, as curl is a new process each round.
void downloadOnce(const ServedFile& served, const qv::imageRecord& rec, const std::string& dir) {
    auto o = served.options(dir);
    auto file = qv::downloadHelperImage(qv::Context(), qv::helperImageURL(o.host, "amd64"),
                                        qv::makeHelperImageHTTPClient(o), nullptr, rec);
    // error() may be asked for only when there is no value, and this argument is evaluated on
    // success as well.
    check(file.has_value(), "download failed: " + (file ? "" : file.error().message()));
}

void benchDownload(const std::string& file, const qv::imageRecord& rec, const std::string& dir) {
    ServedFile served(file);
    // The URL is built from the host without its port, so it means port 443, which the
    // --connect-to rule sends to the local server.
    const std::string curl =
        "curl -sS -o " + qv::shellQuote(dir + "/curl.out") + " --cacert " +
        qv::shellQuote(served.server->caFile()) + " --connect-to " +
        qv::shellQuote(served.host + ":443:127.0.0.1:" + std::to_string(served.server->port())) +
        " " + qv::shellQuote(qv::helperImageURL(served.host, "amd64"));
    double ours = 1e9, theirs = 1e9;
    for (int i = 0; i < kRounds; ++i) {
        theirs = std::min(theirs, timed([&] { check(shell(curl) == 0, "curl failed"); }));
        // Removed outside the timed part, so curl writes a new file each round.
        fs::remove(dir + "/curl.out");
        ours = std::min(ours, timed([&] { downloadOnce(served, rec, dir); }));
    }
    report("download", rec.Bytes, ours, theirs, "curl", 0.9);
}

// The simulated NAS for this process alone, under the machine-wide lock the test runs use.
struct NasLease {
    NasLease() {
        const std::string env =
            "QV_SIMNAS_OWNER=" + std::to_string(::getpid()) + " QV_SIMNAS_LOCK_WAIT=900 ";
        check(shell(env + qv::shellQuote(simnas::script()) + " lease-up >/dev/null") == 0,
              "the simulated NAS is not available");
    }
    // A destructor has nobody to report to, so the result is dropped.
    ~NasLease() { (void)shell(qv::shellQuote(simnas::script()) + " lease-down >/dev/null 2>&1"); }
};

qv::RemotePtr dialRoot(const qv::Context& ctx, const std::string& knownHosts) {
    const qv::connectionInput in =
        simnas::signIn("ugreen", simnas::kRootUser, simnas::kRootPassword);
    auto nas = qv::dialNAS(ctx, in, knownHosts);
    check(nas.has_value(), "sign-in failed: " + (nas ? "" : nas.error().message()));
    return *nas;
}

// Dials and closes within the call, so the timed figure includes the sign-in, just as each ssh
// command includes its own.
void transferOnce(const std::string& file, const qv::imageRecord& rec, const std::string& dir,
                  const std::string& target) {
    qv::Context ctx;
    auto nas = dialRoot(ctx, dir + "/known_hosts");
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    qv::FileReader in(fd);
    qv::transferReader r(ctx, in, rec.Bytes, nullptr);
    // The cast to a reference throws std::bad_cast if the connection cannot stream.
    auto res = dynamic_cast<qv::streamRemote&>(*nas).RunStream(
        ctx, "umask 077; cat > " + qv::shellQuote(target), r);
    ::close(fd);
    // Closed before the check, which may end the process.
    nas->Close();
    check(res.ok(),
          "transfer failed: " + (res.ok() ? "" : res.error->message() + " " + res.output));
}

void benchTransfer(const std::string& file, const qv::imageRecord& rec, const std::string& dir) {
    // Held until the function returns, so the clean-up below still reaches the NAS.
    NasLease lease;
    const std::string folder = "/volume2/qv-images-bench";
    check(simnas::exec("mkdir -p " + folder).status == 0, "no folder on the NAS");
    const std::string askpass = dir + "/askpass";
    // The simulated NAS's fixture account; not a secret of the product.
    qvtest::writeFile(askpass,
                      "#!/bin/sh\nprintf '%s\\n' " + qv::shellQuote(simnas::kRootPassword) + "\n");
    // ssh executes this file, so it needs the execute bit; others get no access to the password in
    // it.
    fs::permissions(askpass, fs::perms::owner_all);
    // setsid and SSH_ASKPASS_REQUIRE=force make ssh take the password from the script instead of a
    // terminal. With public keys off, a key on this machine cannot change how it signs in.
    const std::string ssh =
        "SSH_ASKPASS=" + qv::shellQuote(askpass) +
        " SSH_ASKPASS_REQUIRE=force DISPLAY=none setsid ssh -q -o StrictHostKeyChecking=no"
        " -o UserKnownHostsFile=/dev/null -o PubkeyAuthentication=no"
        " -o PreferredAuthentications=password " +
        std::string(simnas::kRootUser) + "@" + simnas::kHost + " " +
        qv::shellQuote("cat > " + folder + "/ssh.out") + " < " + qv::shellQuote(file);
    double ours = 1e9, theirs = 1e9;
    for (int i = 0; i < kRounds; ++i) {
        theirs = std::min(theirs, timed([&] { check(shell(ssh) == 0, "ssh failed"); }));
        ours = std::min(ours, timed([&] { transferOnce(file, rec, dir, folder + "/ours.out"); }));
        // Compared on the NAS after the timing, so a short or damaged transfer cannot count as a
        // fast one.
        auto same = simnas::exec("cmp " + folder + "/ssh.out " + folder + "/ours.out");
        check(same.status == 0, "the transferred files differ: " + same.output);
    }
    (void)simnas::exec("rm -rf " + folder);
    report("transfer", rec.Bytes, ours, theirs, "ssh cat", 0.9);
}

// Hashing, download and transfer of one large image in this process; then its peak memory.
void peakMemory(const std::string& file, const qv::imageRecord& rec, const std::string& dir,
                bool withNas) {
    qv::imageBundle bundle{fs::path(file).parent_path(), {rec}, nullptr, nullptr};
    qvtest::UnameRemote nas;
    check(qv::selectAndVerify(bundle, qv::Context(), nas).has_value(), "verification failed");
    {
        // The block ends the server before the transfer starts.
        ServedFile served(file);
        downloadOnce(served, rec, dir);
    }
    if (withNas) {
        NasLease lease;
        check(simnas::exec("mkdir -p /volume2/qv-images-bench").status == 0, "no NAS folder");
        transferOnce(file, rec, dir, "/volume2/qv-images-bench/rss.out");
        (void)simnas::exec("rm -rf /volume2/qv-images-bench");
    }
    // RUSAGE_SELF leaves out child processes such as sha256sum. The peak never falls, so one
    // reading at the end covers all steps. Linux reports KiB: 51200 prints as 50.0 MiB.
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    std::printf("peak RSS  %7.0f MiB image: %.1f MiB (goal < 64 MiB)%s\n",
                static_cast<double>(rec.Bytes) / 1048576.0, ru.ru_maxrss / 1024.0,
                withNas ? "" : " without the transfer");
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "all";
    std::int64_t mib = 512, rssMib = 1024;
    // Options come in pairs after the mode, so the mode must be given first: in "hash --mib 64"
    // the pair starts at index 2. A last option without a value is ignored.
    for (int i = 2; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--mib"))
            mib = std::atoll(argv[i + 1]);
        if (!std::strcmp(argv[i], "--rss-mib"))
            rssMib = std::atoll(argv[i + 1]);
    }
    // Without root the steps on the simulated NAS are left out and the others still run.
    const bool nas = ::geteuid() == 0;
    qvtest::ScratchDir dir;
    if (mode == "rss") {
        const std::string big = dir / "helper-linux-amd64.tar.gz";
        check(qvbench::writeRandomFile(big, rssMib), "cannot write a random file");
        peakMemory(big, recordOf(big), dir.path().string(), nas);
        return 0;
    }
    const std::string file = dir / "helper-linux-amd64.tar.gz";
    check(qvbench::writeRandomFile(file, mib), "cannot write a random file");
    const auto rec = recordOf(file);
    if (mode == "all" || mode == "hash")
        benchHash(file, rec);
    if (mode == "all" || mode == "download")
        benchDownload(file, rec, dir.path().string());
    if ((mode == "all" || mode == "transfer") && nas)
        benchTransfer(file, rec, dir.path().string());
    if (mode == "all") {
        // A fresh process, so the peak belongs to the large image alone.
        fs::remove(file);
        // The link names the running program, whatever argv[0] or the current folder is.
        std::string self = fs::read_symlink("/proc/self/exe");
        // The child's exit status becomes this one's, so a failed check there fails the whole run.
        return shell(qv::shellQuote(self) + " rss --rss-mib " + std::to_string(rssMib));
    }
    return 0;
}
