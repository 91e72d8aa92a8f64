// Shared pieces of the session tests: an app with fake NAS steps, request builders and a fake
// remote that records how it is used.
#pragma once

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <nlohmann/json.hpp>

#include "core/secret.hpp"
#include "http/message.hpp"
#include "session/app.hpp"
#include "session/handler.hpp"

namespace qvtest {

// A remote whose commands succeed with empty output; counts Close calls.
class fakeRemote final : public qv::remote {
  public:
    qv::RunResult Run(const qv::Context&, std::string_view, std::string_view) override {
        return {};
    }
    std::optional<qv::Error> Close() override {
        ++closes;
        return std::nullopt;
    }
    std::atomic<int> closes{0};
};

// A gate that a fake NAS step waits at until the test opens it.
class gate {
  public:
    void open() {
        std::lock_guard lock(mu_);
        open_ = true;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return open_; });
    }
    void arrive() {
        std::lock_guard lock(mu_);
        ++arrived_;
        cv_.notify_all();
    }
    void waitArrived(int n = 1) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return arrived_ >= n; });
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
    int arrived_ = 0;
};

inline constexpr const char* kHost = "127.0.0.1:45678";

// An app whose NAS steps are fakes: dial succeeds with a fakeRemote, discovery finds docker,
// the share list is empty and the installation ends at once with success.
inline std::unique_ptr<qv::app> makeApp() {
    auto a = std::make_unique<qv::app>(qv::randomSecret(), kHost, "/nonexistent/known_hosts");
    a->dial = [](const qv::Context&, const qv::connectionInput&,
                 const std::string&) -> qv::Result<qv::RemotePtr> {
        return std::make_shared<fakeRemote>();
    };
    a->discover = [](const qv::Context&, qv::remote&) -> qv::Result<std::string> {
        return std::string("/usr/bin/docker");
    };
    a->listFolders = [](const qv::Context&, qv::remote&, std::string_view,
                        std::string_view) -> qv::Result<std::vector<qv::folder>> {
        return std::vector<qv::folder>{};
    };
    a->install = [](const qv::Context&, qv::remote&, const qv::installPlan&, std::string_view,
                    const qv::ProgressFn&) -> qv::Status { return {}; };
    // Never the real network search in a unit test.
    a->findUnits = [](const qv::Context&) -> qv::Result<std::vector<qv::nasUnit>> {
        return std::vector<qv::nasUnit>{};
    };
    return a;
}

// HMAC-SHA256 as lowercase hex, made here with OpenSSL's one-shot call.
inline std::string hmacHex(std::string_view key, std::string_view message) {
    unsigned char mac[32];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &length);
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += digits[mac[i] >> 4];
        out += digits[mac[i] & 15];
    }
    return out;
}

inline std::string upper(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

inline std::string bearer(const qv::app& a) {
    return "Bearer " + qv::bearerFor(a.token.view());
}

// A request as the page sends it: own host, token, and for POST the own origin.
inline qv::httpRequest pageRequest(const qv::app& a, std::string method, std::string target,
                                   std::string body = {}) {
    qv::httpRequest r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.headers.emplace_back("Host", a.host);
    r.headers.emplace_back("Authorization", bearer(a));
    if (r.method == "POST")
        r.headers.emplace_back("Origin", "http://" + a.host);
    r.body = std::move(body);
    return r;
}

inline qv::httpResponse call(qv::app& a, const qv::httpRequest& r) {
    return qv::handler(a, r, qv::Context::background());
}

inline nlohmann::json bodyJson(const qv::httpResponse& w) {
    return nlohmann::json::parse(w.body, nullptr, false);
}

inline const char* kConnectBody =
    R"({"platform":"ugreen","host":" nas.local ","port":0,"user":" admin ","password":"pw"})";

}  // namespace qvtest
