// SIGTERM, SIGINT and SIGHUP to the built assistant, started as a user starts it, while an
// installation downloads the image: the run winds up (no file left in the temporary folder, the
// NAS session closed, nothing on the NAS removed) and the process ends with status 0 within
// seconds; a second signal ends it at once. Not even SIGKILL leaves the downloaded file behind.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/settings.hpp"
#include "images/verified_image.hpp"
#include "nas/docker/standin.hpp"
#include "nas/simnas.hpp"
#include "support/built_bundle.hpp"
#include "support/http_exchange.hpp"
#include "support/image_files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// A loopback listener that takes connections (the kernel completes them) but never answers:
// as a proxy it holds the download's tunnel request for as long as the test runs.
class silentProxy {
  public:
    silentProxy() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 16);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~silentProxy() { ::close(fd_); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

class SignalProcess : public testing::Test {
  protected:
    static void SetUpTestSuite() { simnas::up(); }

    void SetUp() override {
        simnas::stopHelpers();
        simnas::reset();
        simnas::layout("ugreen");
        simnas::docker({"install"});
        char tmpl[] = "/tmp/qv-signal-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        fs::create_directories(dir_ / "bin");
        fs::create_directories(dir_ / "home");
        fs::create_directories(dir_ / "tmp");
        // The opener is given the launch page; it notes the page's address.
        std::ofstream opener(dir_ / "bin" / "xdg-open");
        opener
            << "#!/bin/sh\numask 077\n"
            << "grep -o 'http://127\\.0\\.0\\.1:[0-9]*/#[0-9a-f]*' \"${1#file://}\" | head -n 1 > '"
            << (dir_ / "url.tmp").string() << "' && mv '" << (dir_ / "url.tmp").string() << "' '"
            << (dir_ / "url").string() << "'\n";
        opener.close();
        fs::permissions(dir_ / "bin" / "xdg-open", fs::perms::owner_all);
    }
    void TearDown() override {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        fs::remove_all(dir_);
    }

    // With trustedCA, the assistant runs in a mount namespace of its own in which that file
    // stands in for the system's certificate bundle (nothing changes outside it).
    void start(const std::string& proxy, const std::string& trustedCA = "") {
        port_ = testhttp::freePort();
        host_ = "127.0.0.1:" + std::to_string(port_);
        const std::string path = (dir_ / "bin").string() + ":" + std::getenv("PATH");
        const std::string binary = std::string(QV_BINARY_DIR) + "/quorvia-helper-setup";
        pid_ = ::fork();
        if (pid_ == 0) {
            if (!trustedCA.empty() &&
                (::unshare(CLONE_NEWNS) != 0 ||
                 ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                 ::mount(trustedCA.c_str(), "/etc/ssl/certs/ca-certificates.crt", nullptr, MS_BIND,
                         nullptr) != 0))
                ::_exit(126);
            ::setenv("HOME", (dir_ / "home").c_str(), 1);
            ::setenv("PATH", path.c_str(), 1);
            ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
            for (const char* name : {"https_proxy", "HTTPS_PROXY"})
                ::setenv(name, proxy.c_str(), 1);
            for (const char* name : {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"})
                ::unsetenv(name);
            ::execl(binary.c_str(), binary.c_str(), "-listen", host_.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        for (int i = 0; i < 3000 && token_.empty(); ++i) {
            std::ifstream in(dir_ / "url");
            std::string url;
            if (in && std::getline(in, url) && url.size() > host_.size() + 10)
                token_ = url.substr(("http://" + host_ + "/#").size());
            else
                std::this_thread::sleep_for(10ms);
        }
        ASSERT_EQ(token_.size(), 64u);
    }

    std::pair<int, json> request(const std::string& method, const std::string& path,
                                 const std::string& body = "") {
        std::string req = method + " " + path + " HTTP/1.1\r\nHost: " + host_ + "\r\n" +
                          testhttp::authorization(token_);
        if (method == "POST")
            req += "Origin: http://" + host_ +
                   "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        req += "Connection: close\r\n\r\n" + body;
        const std::string raw = testhttp::exchange(port_, req);
        const auto head = raw.find("\r\n\r\n");
        if (raw.size() < 12 || head == std::string::npos)
            return {0, json()};
        return {std::stoi(raw.substr(9, 3)), json::parse(raw.substr(head + 4), nullptr, false)};
    }

    // Signs in, starts an installation and waits until it is downloading (with body: until the
    // first bytes of the image have arrived).
    void installUntilTheDownload(bool body = false) {
        const json signIn = {{"platform", "ugreen"},
                             {"host", simnas::kHost},
                             {"port", simnas::kPasswordPort},
                             {"user", simnas::kAdminUser},
                             {"password", simnas::kAdminPassword},
                             {"fingerprint", simnas::hostKeyFingerprint()}};
        ASSERT_EQ(request("POST", "/api/connect", signIn.dump()).first, 200);
        const json choice = {{"movieFolders", {"/volume1/Filme"}}, {"port", 9487}};
        ASSERT_EQ(request("POST", "/api/install", choice.dump()).first, 202);
        std::string step;
        for (int i = 0; i < 600 && step != qv::stepId(qv::step::download); ++i) {
            step = request("GET", "/api/status").second.value("step", "");
            if (step != qv::stepId(qv::step::download))
                std::this_thread::sleep_for(100ms);
        }
        ASSERT_EQ(step, qv::stepId(qv::step::download));
        // The download's figures: the detail sent as the download template with its values.
        std::string detail;
        for (int i = 0; body && i < 600 && detail != qv::kDownloadProgressTemplate; ++i) {
            detail = request("GET", "/api/status").second.value("detailTemplate", "");
            if (detail != qv::kDownloadProgressTemplate)
                std::this_thread::sleep_for(100ms);
        }
        if (body) {
            ASSERT_EQ(detail, qv::kDownloadProgressTemplate);
        }
    }

    // True when the process holds a file of the folder open (named or not).
    bool holdsFileIn(const fs::path& folder) const {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec)) {
            const std::string target = fs::read_symlink(e.path(), ec).string();
            if (target.starts_with(folder.string() + "/"))
                return true;
        }
        return false;
    }

    // Exit status (128 + signal for a signal's end), or none while it still runs.
    std::optional<int> waitExit(std::chrono::seconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }

    // SSH sessions of the administrator on the NAS.
    static int nasSessions() {
        return std::stoi("0" + simnas::exec("ps -eo args | grep -c '^sshd: " +
                                            std::string(simnas::kAdminUser) + "' || true")
                                   .output);
    }

    fs::path dir_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    std::string host_, token_;
};

TEST_F(SignalProcess, TerminationDuringTheDownloadWindsUpAndExits) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        silentProxy proxy;
        start(proxy.url());
        installUntilTheDownload();
        ASSERT_GE(nasSessions(), 1);
        const std::string nasBefore = simnas::exec("find /volume1 /volume2 | sort").output;

        ASSERT_EQ(::kill(pid_, sig), 0);
        EXPECT_EQ(waitExit(30s), 0) << sig;
        EXPECT_TRUE(fs::is_empty(dir_ / "tmp")) << sig;
        EXPECT_EQ(simnas::exec("find /volume1 /volume2 | sort").output, nasBefore) << sig;
        for (int i = 0; i < 100 && nasSessions() > 0; ++i)
            std::this_thread::sleep_for(50ms);
        EXPECT_EQ(nasSessions(), 0) << sig;
        fs::remove(dir_ / "url");
        token_.clear();
    }
}

// A second signal does not wait for the wind-up: both arrive together, the process is gone.
TEST_F(SignalProcess, SecondSignalEndsAtOnce) {
    silentProxy proxy;
    start(proxy.url());
    installUntilTheDownload();
    ASSERT_EQ(::kill(pid_, SIGSTOP), 0);
    ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    ASSERT_EQ(::kill(pid_, SIGINT), 0);
    ASSERT_EQ(::kill(pid_, SIGCONT), 0);
    auto status = waitExit(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(*status == 128 + SIGTERM || *status == 128 + SIGINT) << *status;
}

// The download under way, its first bytes in the file: closing the terminal ends the assistant
// in order (status 0), and even SIGKILL, which nothing can catch, leaves no file behind. The
// download host is a local stand-in that stalls after the first bytes, reached through its
// tunnelling proxy and trusted in the assistant's own mount namespace only.
TEST_F(SignalProcess, HangupOrKillDuringTheDownloadLeavesNoFile) {
    auto bundle = builtBundle();
    ASSERT_TRUE(bundle);
    const qv::imageRecord& record = bundle->records.front();
    fs::create_directories(dir_ / "files");
    fs::copy_file(fs::path(bundle->root) / record.File,
                  dir_ / "files" / ("linux-" + record.Architecture + ".tar.gz"));
    const std::string host(qv::settings::downloadHost);
    qvtest::HttpsServer https(
        (dir_ / "certs").string(), (dir_ / "files").string(),
        host.substr(0, host.rfind(':') == std::string::npos ? host.size() : host.rfind(':')),
        {"--stall-downloads"});
    const std::string proxy = "http://127.0.0.1:" + std::to_string(https.proxyPort());
    for (int sig : {SIGHUP, SIGKILL}) {
        start(proxy, https.caFile());
        installUntilTheDownload(true);
        ASSERT_TRUE(holdsFileIn(dir_ / "tmp")) << "the download has its file";

        ASSERT_EQ(::kill(pid_, sig), 0);
        const auto status = waitExit(30s);
        ASSERT_TRUE(status.has_value()) << sig;
        EXPECT_EQ(*status, sig == SIGKILL ? 128 + SIGKILL : 0) << sig;
        EXPECT_TRUE(fs::is_empty(dir_ / "tmp")) << sig;
        for (int i = 0; i < 100 && nasSessions() > 0; ++i)
            std::this_thread::sleep_for(50ms);
        fs::remove(dir_ / "url");
        fs::remove_all(dir_ / "tmp");
        fs::create_directories(dir_ / "tmp");
        token_.clear();
    }
}

}  // namespace
