// Streams a large incompressible file to the simulated NAS ("cat > file" into a tmpfs) through
// RunStream, directly and through the sudo wrapper, and with OpenSSH's client in the same run;
// prints throughput, the ratio to OpenSSH and peak resident memory.
//
//   bench_nas_stream [MiB]        (default 512; needs root and the simulated NAS)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "nas/dial.hpp"
#include "nas/simnas.hpp"
#include "nas/ssh_remote.hpp"
#include "support/sign_in.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Feeds a file to RunStream and owns its descriptor. A failed open needs no check here: the
// descriptor is then -1, and the first read fails and returns the error.
class fileReader final : public qv::Reader {
  public:
    explicit fileReader(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY)) {}
    ~fileReader() override {
        if (fd_ >= 0)
            ::close(fd_);
    }
    qv::Result<std::size_t> read(std::span<char> buf) override {
        ssize_t n = ::read(fd_, buf.data(), buf.size());
        if (n < 0)
            return qv::fail(qv::Error::system(errno, "read"));
        // At the end of the file this is 0, a success and not an error.
        return static_cast<std::size_t>(n);
    }

  private:
    int fd_;
};

// User plus system time since the start, so callers take the difference of two calls.
// RUSAGE_CHILDREN counts only children that have ended and been waited for.
double cpuSeconds(int who) {
    rusage ru{};
    ::getrusage(who, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
           (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// One run. Runs of the same variant share the same name, which is how the medians find them, and
// runs without ok are listed but left out of the medians.
struct measurement {
    std::string name;
    double seconds = 0;
    double cpu = 0;
    double serverCpu = 0;
    bool ok = false;
};

// CPU time of the NAS's sshd and everything it started and reaped (sessions, shells, cat).
double serverCpuSeconds() {
    FILE* f = std::fopen("/run/qvnas/sshd-22.pid", "r");
    // This and the other early returns give 0, so an unreadable figure spoils only the server CPU
    // column and the benchmark goes on.
    if (!f)
        return 0;
    int pid = 0;
    if (std::fscanf(f, "%d", &pid) != 1)
        pid = 0;
    std::fclose(f);
    std::string stat = simnas::runLocal("cat /proc/" + std::to_string(pid) + "/stat").output;
    // The process name stands in parentheses and may itself contain spaces or parentheses, so
    // splitting starts after the last one. Adding 2 skips the parenthesis and the space.
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::vector<std::string> fields;
    std::size_t i = close + 2;
    while (i < stat.size()) {
        std::size_t sp = stat.find(' ', i);
        fields.push_back(stat.substr(i, sp == std::string::npos ? std::string::npos : sp - i));
        if (sp == std::string::npos)
            break;
        i = sp + 1;
    }
    // Fields 14-17 of the file (utime, stime, cutime, cstime) are 11-14 after the name.
    if (fields.size() < 15)
        return 0;
    double ticks = 0;
    for (int k = 11; k <= 14; ++k)
        ticks += std::stod(fields[k]);
    // Clock ticks become seconds: at 100 ticks per second, 250 ticks are 2.5 s.
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Waits until the finished connection's processes have been reaped into the listener.
void settle() {
    // Tries up to 50 times with pauses of 0.1 s, so about 5 s plus the time of the commands, and
    // then goes on regardless. The brackets in the pattern keep pgrep from finding the shell that
    // carries this very command line.
    for (int i = 0; i < 50; ++i) {
        if (simnas::exec("pgrep -f '[s]shd: qv' >/dev/null").status != 0)
            return;
        ::usleep(100000);
    }
}

const char* kTarget = "/volume1/bench/upload.bin";
// The private key's path. main must set it before the first run, because prepareRun adds .pub to
// it.
std::string gKey;  // OpenSSH's throwaway key

// Target folder and key in place before every run, even if something emptied the NAS.
void prepareRun() {
    // install -d accepts an existing folder, so repeating it is harmless. qvadmin owns the folder
    // because the OpenSSH runs write there as that user.
    simnas::exec("install -d -o qvadmin -m 0755 /volume1/bench");
    simnas::runLocal(simnas::quote(simnas::script()) + " authorize qvadmin < " +
                     simnas::quote(gKey + ".pub"));
}

// Checks the size, not the contents, and removes the file in the same command so that it does not
// stay in the tmpfs memory for the next run. If stat fails the status is not 0, and the output is
// never parsed as a number.
bool targetHasSize(std::uint64_t bytes) {
    auto r = simnas::exec(std::string("stat -c %s ") + kTarget + " && rm -f " + kTarget);
    return r.status == 0 && std::stoull(r.output) == bytes;
}

std::shared_ptr<qv::remote> dial(const char* user, const char* password, const std::string& known,
                                 const std::string& ciphers);

// Times one upload through RunStream. The clock and the client CPU start after the sign-in, while
// the server CPU is read before it; in viaOpenSSH all three include the sign-in, which matters
// when comparing small files.
measurement viaRemote(const std::string& name, const char* user, const char* password,
                      const std::string& known, const std::string& ciphers, const std::string& file,
                      std::uint64_t bytes) {
    prepareRun();
    // The previous connection's CPU time reaches the listener only once its processes are reaped,
    // so without this wait it would be charged to this run.
    settle();
    double server0 = serverCpuSeconds();
    auto remote = dial(user, password, known, ciphers);
    auto* stream = dynamic_cast<qv::streamRemote*>(remote.get());
    measurement m{name};
    fileReader in(file);
    double cpu0 = cpuSeconds(RUSAGE_SELF);
    auto t0 = Clock::now();
    auto ctx = qv::Context::withTimeout(qv::Context::background(), std::chrono::minutes(10));
    auto r = stream->RunStream(ctx, std::string("cat > ") + kTarget, in);
    m.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    m.cpu = cpuSeconds(RUSAGE_SELF) - cpu0;
    // The session has to end before the second reading, since the server's share of this run is
    // counted only after its processes are reaped.
    remote->Close();
    settle();
    m.serverCpu = serverCpuSeconds() - server0;
    // A successful command is not enough: the file must also have arrived with the full size.
    m.ok = r.ok() && targetHasSize(bytes);
    if (!r.ok()) {
        std::fprintf(stderr, "%s: %s\n", name.c_str(), r.error->message().c_str());
    }
    return m;
}

measurement viaOpenSSH(const std::string& name, const std::string& key, const std::string& cipher,
                       const std::string& file, std::uint64_t bytes) {
    measurement m{name};
    // BatchMode makes ssh fail instead of asking, so a missing key shows up as a failed run and
    // not as a hang.
    std::string cmd = "ssh -q -i " + simnas::quote(key) +
                      " -o BatchMode=yes -o StrictHostKeyChecking=no"
                      " -o UserKnownHostsFile=/dev/null -o GlobalKnownHostsFile=/dev/null";
    if (!cipher.empty())
        cmd += " -c " + cipher;
    // The quoted redirection is carried out by the shell on the NAS, the one after it by the local
    // shell. The target path stands inside single quotes and so must not contain any.
    cmd += std::string(" qvadmin@") + simnas::kHost + " 'cat > " + kTarget + "' < " +
           simnas::quote(file);
    prepareRun();
    settle();
    double server0 = serverCpuSeconds();
    // Read after prepareRun and settle, so that local commands they run are not counted; ssh and
    // its shell are included once std::system has waited for them.
    double cpu0 = cpuSeconds(RUSAGE_CHILDREN);
    auto t0 = Clock::now();
    int st = std::system(cmd.c_str());
    m.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    m.cpu = cpuSeconds(RUSAGE_CHILDREN) - cpu0;
    settle();
    m.serverCpu = serverCpuSeconds() - server0;
    m.ok = WIFEXITED(st) && WEXITSTATUS(st) == 0 && targetHasSize(bytes);
    return m;
}

std::shared_ptr<qv::remote> dial(const char* user, const char* password, const std::string& known,
                                 const std::string& ciphers) {
    const qv::connectionInput in = simnas::signIn("ugreen", user, password);
    qv::dialSettings settings;
    // An empty string is passed on too, and is the variant labelled as the library's default
    // ciphers.
    settings.ciphers = ciphers;
    auto r = qv::dialNASWith(
        qv::Context::withTimeout(qv::Context::background(), std::chrono::seconds(90)), in, known,
        settings);
    if (!r) {
        std::fprintf(stderr, "sign-in as %s failed: %s\n", user, r.error().message().c_str());
        // Without a sign-in there is nothing to measure, so the whole benchmark ends here instead
        // of recording a failed run.
        std::exit(1);
    }
    return *r;
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
    // Shifting by 20 turns MiB into bytes: 512 becomes 536870912, the size targetHasSize expects.
    const std::uint64_t bytes = mib << 20;
    simnas::up();
    simnas::reset();
    if (simnas::exec("install -d -o qvadmin -m 0755 /volume1/bench").status != 0)
        return 1;

    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/qv-bench-XXXXXX";
    if (!::mkdtemp(tmpl))
        return 1;
    const std::string dir = tmpl;
    const std::string file = dir + "/payload.bin";
    const std::string key = dir + "/id_ed25519";
    gKey = key;
    const std::string known = dir + "/known_hosts";

    // Incompressible input, written in 1 MiB pieces.
    {
        int in = ::open("/dev/urandom", O_RDONLY);
        int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<char> buf(1 << 20);
        for (std::uint64_t i = 0; i < mib; ++i) {
            // A short read or write ends the program just as an error does, because the size
            // checks rely on the file being exactly the requested size.
            if (::read(in, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size()) ||
                ::write(out, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) {
                return 1;
            }
        }
        ::close(in);
        ::close(out);
    }
    // A throwaway key for OpenSSH's side.
    if (simnas::runLocal("ssh-keygen -q -t ed25519 -N '' -f " + simnas::quote(key)).status != 0 ||
        simnas::runLocal(simnas::quote(simnas::script()) + " authorize qvadmin < " +
                         simnas::quote(key + ".pub"))
                .status != 0) {
        return 1;
    }

    // Taken from a default dialSettings, so the benchmark follows the program's own setting
    // without a copy of the list here.
    const std::string preferred = qv::dialSettings{}.ciphers;
    std::vector<measurement> results;
    // Warm-up so that the first measurement does not pay for page-cache misses.
    results.push_back(viaOpenSSH("warm-up (not counted)", key, "", file, bytes));
    results.clear();
    // The variants take turns within each round instead of running three times in a row, so a slow
    // spell on the machine does not hit just one of them. Each round adds 6 runs, 18 in all.
    for (int round = 0; round < 3; ++round) {
        results.push_back(viaOpenSSH("OpenSSH ssh, its default cipher", key, "", file, bytes));
        results.push_back(
            viaOpenSSH("OpenSSH ssh, aes128-gcm", key, "aes128-gcm@openssh.com", file, bytes));
        for (const auto& [label, ciphers] :
             {std::pair<std::string, std::string>{"preferred ciphers", preferred},
              std::pair<std::string, std::string>{"library default ciphers", ""}}) {
            // Root takes the plain path and the administrator account the sudo wrapper, so the
            // difference between the two shows the wrapper's cost.
            results.push_back(viaRemote("RunStream plain, " + label, simnas::kRootUser,
                                        simnas::kRootPassword, known, ciphers, file, bytes));
            results.push_back(viaRemote("RunStream sudo, " + label, simnas::kAdminUser,
                                        simnas::kAdminPassword, known, ciphers, file, bytes));
        }
    }

    std::printf("file: %llu MiB of random bytes, cat > tmpfs on the simulated NAS\n",
                static_cast<unsigned long long>(mib));
    // Every run, then the median per variant: the machine may be shared, so single runs vary.
    std::vector<std::string> names;
    // Collects each name once in the order of first appearance, which gives the median table the
    // same order as the runs.
    for (const auto& m : results) {
        if (std::find(names.begin(), names.end(), m.name) == names.end())
            names.push_back(m.name);
        std::printf("  run: %-40s %6.2f s %7.1f MiB/s  client CPU %5.2f s  server CPU %5.2f s%s\n",
                    m.name.c_str(), m.seconds, m.seconds > 0 ? mib / m.seconds : 0.0, m.cpu,
                    m.serverCpu, m.ok ? "" : "  FAILED");
    }
    // The member pointer selects which figure to use, and each figure gets its own median, so one
    // printed line may mix values from different runs. Three good runs give the middle one, two
    // give the larger, and none gives 0, which the printing below treats as no result.
    auto median = [&](const std::string& name, double measurement::*field) {
        std::vector<double> v;
        for (const auto& m : results) {
            if (m.name == name && m.ok)
                v.push_back(m.*field);
        }
        if (v.empty())
            return 0.0;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    // The name must match the one used for the runs exactly; otherwise the reference is 0 and
    // every ratio prints as 0.00.
    const double reference = median("OpenSSH ssh, its default cipher", &measurement::seconds);
    std::printf("median of the successful runs:\n");
    for (const auto& n : names) {
        // All variants send the same number of bytes, so dividing the times gives the throughput
        // ratio: a reference of 4 s against 5 s prints 0.80.
        double t = median(n, &measurement::seconds);
        std::printf(
            "%-42s %6.2f s %7.1f MiB/s  client CPU %5.2f s  server CPU %5.2f s  "
            "throughput vs OpenSSH %4.2f\n",
            n.c_str(), t, t > 0 ? mib / t : 0.0, median(n, &measurement::cpu),
            median(n, &measurement::serverCpu), t > 0 ? reference / t : 0.0);
    }
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    // Covers the RunStream runs of all rounds together; ssh runs as a child process and is not
    // included.
    std::printf("peak resident memory of this process: %.1f MiB\n", ru.ru_maxrss / 1024.0);
    std::filesystem::remove_all(dir);
    simnas::reset();
    return 0;
}
