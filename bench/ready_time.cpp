// From the install request to „Bereit“ on the simulated NAS's real Docker Engine, against an expert
// who does the same work by hand with OpenSSH: the image streamed through `sudo -S`, sha256sum on
// the NAS, docker load, docker run with the assistant's own arguments, /health polled until it
// answers. Each round starts from an emptied NAS with a freshly started engine. The assistant
// runs through its local API as the page drives it, its image checked ahead as at start-up
// ("ahead") or, for comparison, only inside the run ("in run"); its phases are timed through
// its progress updates.
//
//   bench_ready_time [rounds] [MiB]   (default 5 rounds; MiB adds a layer of that many MiB of
//                                     random bytes to the runnable image, 0 keeps it as it is;
//                                     needs root and the simulated NAS)
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/secret.hpp"
#include "core/shell.hpp"
#include "figures.hpp"
#include "http/server.hpp"
#include "images/early_check.hpp"
#include "images/image_bundle.hpp"
#include "install/config_files.hpp"
#include "install/container_args.hpp"
#include "install/install_plan.hpp"
#include "nas/docker/standin.hpp"
#include "nas/simnas.hpp"
#include "session/handler.hpp"
#include "session/nas_work.hpp"
#include "session/session.hpp"
#include "support/http_exchange.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using nlohmann::json;

const char* kRoot = "/volume1/docker/quorvia-helper";
const int kPort = 9487;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench_ready_time: %s\n", what.c_str());
    std::exit(1);
}

double since(Clock::time_point t0, Clock::time_point t) {
    return std::chrono::duration<double>(t - t0).count();
}

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void freshEngine() {
    simnas::stopHelpers();
    simnas::reset();  // also stops an engine left running, with its containers
    simnas::layout("ugreen");
    const simnas::ExecResult r =
        simnas::runLocal(simnas::quote(simnas::script()) + " engine-up ugreen");
    if (r.status != 0)
        die("simnas engine-up failed: " + r.output);
}

// The product's NAS work, with the moment each phase of the run first shows.
class timedNasWork final : public qv::realNasWork {
  public:
    qv::Status install(const qv::Context& ctx, const qv::connectedNas& nas,
                       const qv::installPlan& plan, std::string_view payload,
                       const qv::ProgressFn& update) override {
        const qv::ProgressFn timed = [this, &update](const qv::progress& p) {
            {
                std::lock_guard lock(mu_);
                if (phases_.empty() || phases_.back().first != p.Phase)
                    phases_.emplace_back(p.Phase, Clock::now());
            }
            update(p);
        };
        return realNasWork::install(ctx, nas, plan, payload, timed);
    }
    std::vector<std::pair<std::string, Clock::time_point>> phases() {
        std::lock_guard lock(mu_);
        return phases_;
    }

  private:
    std::mutex mu_;
    std::vector<std::pair<std::string, Clock::time_point>> phases_;
};

// The assistant's server and session on loopback, requests sent as the page sends them.
class assistant {
  public:
    explicit assistant(std::shared_ptr<qv::imageBundle> images) {
        char dir[] = "/tmp/qv-bench-ready-XXXXXX";
        if (!::mkdtemp(dir))
            die("no scratch folder");
        dir_ = dir;
        auto listening = qv::httpServer::listen(0);
        if (!listening)
            die(listening.error().message());
        server_ = std::move(*listening);
        host_ = "127.0.0.1:" + std::to_string(server_->port());
        work = std::make_shared<timedNasWork>();
        app_ =
            std::make_unique<qv::session>(qv::randomSecret(), host_, dir_ + "/known_hosts", work);
        app_->images = std::move(images);
        serving_ = std::thread([this] {
            server_->serve([this](const qv::httpRequest& r, const qv::Context& ctx) {
                return qv::handler(*app_, r, ctx);
            });
        });
    }
    ~assistant() {
        server_->shutdown(2s);
        serving_.join();
        server_->stop(10s);
        (void)app_->tasks.waitFor(60s);
        if (auto nas = app_->view().nas.link)
            nas->Close();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    assistant(const assistant&) = delete;
    assistant& operator=(const assistant&) = delete;

    json request(const std::string& method, const std::string& path, const std::string& body,
                 int* status = nullptr) {
        const std::string req = testhttp::apiRequest(host_, app_->token.view(), method, path, body);
        const std::string raw = testhttp::exchange(server_->port(), req);
        const auto head = raw.find("\r\n\r\n");
        if (raw.size() < 12 || head == std::string::npos)
            die("no HTTP answer to " + path);
        if (status)
            *status = std::stoi(raw.substr(9, 3));
        return json::parse(raw.substr(head + 4), nullptr, false);
    }

    std::shared_ptr<timedNasWork> work;

  private:
    std::string dir_;
    std::string host_;
    std::unique_ptr<qv::httpServer> server_;
    std::unique_ptr<qv::session> app_;
    std::thread serving_;
};

const json kChoice = {{"movieFolders", {"/volume1/Filme"}},
                      {"seriesFolders", {"/volume2/Serien"}},
                      {"port", kPort},
                      {"automatic", true}};

struct assistantRound {
    bool ready = false;
    std::string detail;
    double total = 0;                                   // install request to „Bereit“
    std::vector<std::pair<std::string, double>> phase;  // in the order they first showed

    double of(const std::string& name) const {
        double sum = 0;
        for (const auto& [n, seconds] : phase)
            if (n == name)
                sum += seconds;
        return sum;
    }
};

assistantRound assistantOnce(const qv::imageBundle& base, bool ahead, double checkSeconds) {
    auto images = std::make_shared<qv::imageBundle>(base);
    if (ahead) {
        images->early = std::make_shared<qv::earlyCheck>();
        images->early->startFolder(images->root, images->records);
    }
    assistantRound out;
    {
        assistant a(images);
        int status = 0;
        const json signedIn = a.request("POST", "/api/connect",
                                        json{{"platform", "ugreen"},
                                             {"host", simnas::kHost},
                                             {"port", simnas::kPasswordPort},
                                             {"user", simnas::kAdminUser},
                                             {"password", simnas::kAdminPassword},
                                             {"fingerprint", simnas::hostKeyFingerprint()}}
                                            .dump(),
                                        &status);
        if (status != 200)
            die("sign-in: " + signedIn.dump());
        // The user reads the page and chooses folders for minutes; the check has that time.
        if (ahead)
            std::this_thread::sleep_for(std::chrono::duration<double>(2.5 + 4 * checkSeconds));
        const auto asked = Clock::now();
        a.request("POST", "/api/install", kChoice.dump(), &status);
        if (status != 202)
            die("install request refused");
        json st;
        while (Clock::now() < asked + 10min) {
            st = a.request("GET", "/api/status", "");
            if (st.value("ready", false) || st.value("failed", false))
                break;
            std::this_thread::sleep_for(20ms);
        }
        const auto ended = Clock::now();
        out.ready = st.value("ready", false);
        out.detail = st.value("detail", "");
        out.total = since(asked, ended);
        const auto phases = a.work->phases();
        for (std::size_t i = 0; i < phases.size(); ++i) {
            const auto until = i + 1 < phases.size() ? phases[i + 1].second : ended;
            if (phases[i].first != "Bereit")
                out.phase.emplace_back(phases[i].first, since(phases[i].second, until));
        }
    }
    if (images->early)
        images->early->stop();
    return out;
}

// OpenSSH's ssh with the NAS's administrator: the password comes from an askpass program that
// reads it from the environment, and sudo -S reads it as the first line of standard input.
class expert {
  public:
    explicit expert(const fs::path& dir) : dir_(dir) {
        const fs::path askpass = dir / "askpass";
        std::ofstream(askpass) << "#!/bin/sh\nprintf '%s\\n' \"$QV_BENCH_PASSWORD\"\n";
        fs::permissions(askpass, fs::perms::owner_all);
        std::ofstream(dir / "known_hosts")
            << simnas::kHost << " " << simnas::hostPublicKey() << "\n";
        ::setenv("QV_BENCH_PASSWORD", simnas::kAdminPassword, 1);
        ::setenv("SSH_ASKPASS", askpass.c_str(), 1);
        ::setenv("SSH_ASKPASS_REQUIRE", "force", 1);
        ssh_ = "ssh -T -o UserKnownHostsFile=" + qv::shellQuote((dir / "known_hosts").string()) +
               " -o StrictHostKeyChecking=yes -o PubkeyAuthentication=no"
               " -o PreferredAuthentications=password -o NumberOfPasswordPrompts=1 " +
               std::string(simnas::kAdminUser) + "@" + simnas::kHost + " ";
    }

    // The remote command under sudo -S, the password and then the input file on its standard
    // input; the password goes through the shell's own printf, never into a program's arguments.
    simnas::ExecResult sudo(const std::string& command, const std::string& inputFile) const {
        const std::string remote = "sudo -S -p '' sh -c " + qv::shellQuote(command);
        return simnas::runLocal(
            "{ printf '%s\\n' \"$QV_BENCH_PASSWORD\"; " +
            (inputFile.empty() ? std::string(":") : "cat " + qv::shellQuote(inputFile)) + "; } | " +
            ssh_ + qv::shellQuote(remote));
    }

  private:
    fs::path dir_;
    std::string ssh_;
};

struct expertRound {
    bool ready = false;
    std::string detail;
    double total = 0, stream = 0, loadRun = 0, health = 0;
};

expertRound expertOnce(const expert& by, const qv::imageBundle& images, const std::string& client,
                       const fs::path& dir) {
    expertRound out;
    const qv::imageRecord& record = images.records.front();
    // What the assistant writes besides the image, made before the clock starts: the install
    // root with its data folder and the helper's settings.
    qv::selection sel;
    sel.Movies = "/volume1/Filme";
    sel.MovieFolders = {"/volume1/Filme"};
    sel.Series = "/volume2/Serien";
    sel.SeriesFolders = {"/volume2/Serien"};
    sel.Port = kPort;
    sel.Automatic = true;
    auto plan = qv::installPlan::make(sel, {.platform = qv::nasPlatform::ugreen,
                                            .host = simnas::kHost,
                                            .images = nullptr,
                                            .token = qv::randomSecret()});
    if (!plan)
        die(plan.error().message());
    const fs::path env = dir / "helper.env";
    std::ofstream(env) << qv::helperEnvFile(*plan);
    const std::string root = kRoot;
    const simnas::ExecResult made =
        by.sudo("umask 077; mkdir -p " + qv::shellQuote(root + "/data") + " && cat > " +
                    qv::shellQuote(root + "/helper.env"),
                env.string());
    fs::remove(env);
    if (made.status != 0)
        die("expert's install root: " + made.output);
    qv::surveyFindings found;
    found.installRoot = root;
    // The graphics device as the assistant's survey offers it to the container.
    if (simnas::exec("test -c " + std::string(qv::kRenderDevice) + " && echo yes").output ==
        "yes\n")
        found.renderDevice = qv::kRenderDevice;
    const std::string run = qv::commandArgs(
        qv::containerStartArgs(qv::dockerCli(client), *plan, found, record.ImageID));
    const std::string file = root + "/helper-image.tar.gz";

    const auto t0 = Clock::now();
    const simnas::ExecResult streamed =
        by.sudo("cat > " + qv::shellQuote(file), (fs::path(images.root) / record.File).string());
    const auto t1 = Clock::now();
    const simnas::ExecResult started =
        by.sudo("sha256sum " + qv::shellQuote(file) + " && " + qv::shellQuote(client) +
                    " load -i " + qv::shellQuote(file) + " && " + run,
                "");
    const auto t2 = Clock::now();
    if (streamed.status != 0 || started.status != 0 ||
        started.output.find(record.SHA256) == std::string::npos) {
        out.detail = streamed.output + started.output;
        return out;
    }
    const std::string probe = "curl -sS -m 2 http://" + std::string(simnas::kHost) + ":" +
                              std::to_string(kPort) + "/health";
    while (Clock::now() < t2 + 2min) {
        if (simnas::runLocal(probe).output.find("\"status\":\"ready\"") != std::string::npos) {
            out.ready = true;
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    const auto t3 = Clock::now();
    out.total = since(t0, t3);
    out.stream = since(t0, t1);
    out.loadRun = since(t1, t2);
    out.health = since(t2, t3);
    return out;
}

// The name padded to a column of 34 characters as the terminal shows them (UTF-8).
void row(const std::string& name, const std::vector<double>& v) {
    std::size_t shown = 0;
    for (unsigned char c : name)
        shown += (c & 0xC0) != 0x80;
    std::printf("%s%*s median %6.2f s |", name.c_str(),
                static_cast<int>(shown < 34 ? 34 - shown : 0), "", qvbench::median(v));
    for (double x : v)
        std::printf(" %6.2f", x);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    const long mib = argc > 2 ? std::atol(argv[2]) : 0;
    if (rounds <= 0 || mib < 0) {
        std::fprintf(stderr, "usage: bench_ready_time [rounds] [MiB]\n");
        return 2;
    }
    simnas::up();
    const fs::path dir =
        fs::temp_directory_path() / ("qv-bench-ready-" + qv::randomSecret().substr(0, 8));
    fs::create_directories(dir / "images");
    // The expert's askpass program and the helper's settings pass through here: ours alone.
    fs::permissions(dir, fs::perms::owner_all);

    // The runnable image as the engine tests load it, optionally padded to the given size.
    const std::string engine = QV_ENGINE_DIR;
    const qv::BundleLoad load = qv::loadImageBundleFrom(
        fileText(engine + "/release/image-manifest.json"),
        fileText(engine + "/release/helper-payload.tar.gz"), true,
        [engine] { return qv::Result<std::string>(engine + "/quorvia-helper-setup"); });
    if (!load.bundle)
        die("no runnable image: " + (load.error ? load.error->message() : std::string()));
    qv::imageBundle base = *load.bundle;
    if (mib > 0) {
        qv::imageRecord& record = base.records.front();
        const fs::path padded = dir / "images" / record.File;
        const auto made = simnas::runLocal(
            "python3 " +
            qv::shellQuote(std::string(QV_SOURCE_DIR) + "/tests/support/padded_image.py") + " " +
            qv::shellQuote(base.root + "/" + record.File) + " " + qv::shellQuote(padded.string()) +
            " " + std::to_string(mib << 20));
        if (made.status != 0)
            die("no padded image: " + made.output);
        std::istringstream in(made.output);
        in >> record.SHA256 >> record.Bytes >> record.ImageID;
        base.root = (dir / "images").string();
    }
    const qv::imageRecord& record = base.records.front();
    // How long this machine takes for the image's digest, for the time the early check is given.
    double checkSeconds = 0;
    {
        const auto t0 = Clock::now();
        const auto sum =
            simnas::runLocal("sha256sum " + qv::shellQuote(base.root + "/" + record.File));
        checkSeconds = since(t0, Clock::now());
        if (sum.output.find(record.SHA256) == std::string::npos)
            die("the image is not its record's");
    }
    std::printf("image: %s, %lld bytes; sha256sum here %.2f s; %d rounds\n", record.File.c_str(),
                static_cast<long long>(record.Bytes), checkSeconds, rounds);
    std::fflush(stdout);

    std::vector<double> aheadTotal, aheadCheck, inRunTotal, inRunCheck, expTotal, expStream,
        expLoad, expHealth, diff;
    std::vector<std::pair<std::string, std::vector<double>>> aheadPhases;  // in the run's order
    bool allReady = true;
    const expert by(dir);
    for (int i = 0; i < rounds; ++i) {
        freshEngine();
        const std::string client = simnas::exec("cat /var/lib/qvnas/engine/client-path").output;
        const expertRound e = expertOnce(by, base, client.substr(0, client.find('\n')), dir);
        freshEngine();
        const assistantRound a = assistantOnce(base, true, checkSeconds);
        freshEngine();
        const assistantRound b = assistantOnce(base, false, checkSeconds);
        std::printf(
            "round %d: expert %s %.2f s (stream %.2f, check+load+run %.2f, health %.2f) | "
            "ahead %s %.2f s („Prüfen“ %.2f) | in run %s %.2f s („Prüfen“ %.2f)\n",
            i + 1, e.ready ? "ready" : "FAILED", e.total, e.stream, e.loadRun, e.health,
            a.ready ? "ready" : "FAILED", a.total, a.of("Prüfen"), b.ready ? "ready" : "FAILED",
            b.total, b.of("Prüfen"));
        for (const auto* r : {&a, &b})
            if (!r->ready)
                std::printf("  assistant: %s\n", r->detail.c_str());
        if (!e.ready)
            std::printf("  expert: %s\n", e.detail.c_str());
        std::fflush(stdout);
        allReady = allReady && e.ready && a.ready && b.ready;
        expTotal.push_back(e.total);
        expStream.push_back(e.stream);
        expLoad.push_back(e.loadRun);
        expHealth.push_back(e.health);
        aheadTotal.push_back(a.total);
        aheadCheck.push_back(a.of("Prüfen"));
        inRunTotal.push_back(b.total);
        inRunCheck.push_back(b.of("Prüfen"));
        diff.push_back(a.total - e.total);
        std::vector<std::string> counted;  // a phase shown twice is one figure of the round
        for (const auto& shown : a.phase) {
            const std::string& name = shown.first;
            if (std::find(counted.begin(), counted.end(), name) != counted.end())
                continue;
            counted.push_back(name);
            auto it = std::find_if(aheadPhases.begin(), aheadPhases.end(),
                                   [&](const auto& p) { return p.first == name; });
            if (it == aheadPhases.end())
                it = aheadPhases.insert(aheadPhases.end(), {name, {}});
            it->second.push_back(a.of(name));
        }
    }
    std::printf("\n");
    row("expert total", expTotal);
    row("  stream through sudo -S", expStream);
    row("  sha256sum+load+run", expLoad);
    row("  /health polled", expHealth);
    row("assistant total (ahead)", aheadTotal);
    row("  „Prüfen“ (ahead)", aheadCheck);
    for (const auto& [name, v] : aheadPhases)
        if (name != "Prüfen")
            row("  „" + name + "“ (ahead)", v);
    row("assistant total (in run)", inRunTotal);
    row("  „Prüfen“ (in run)", inRunCheck);
    row("ahead - expert, per round", diff);

    simnas::stopHelpers();
    simnas::reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
    return allReady ? 0 : 1;
}
