// Shared pieces of the session tests: a session with fake NAS work and request builders.
#pragma once

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <nlohmann/json.hpp>

#include "core/secret.hpp"
#include "http/message.hpp"
#include "session/handler.hpp"
#include "session/session.hpp"
#include "support/fake_remote.hpp"
#include "support/gate.hpp"

namespace qvtest {

// A remote whose commands succeed with empty output; it counts its Close calls.
inline std::shared_ptr<FakeRemote> quietRemote() {
    auto r = std::make_shared<FakeRemote>();
    r->on("", ok(""));
    return r;
}

// The NAS steps of a test, each replaceable on its own. By default dial succeeds with a
// quietRemote, discovery finds docker, the share list is empty and the installation ends at once
// with success.
struct fakeSteps {
    std::function<qv::Result<qv::RemotePtr>(const qv::Context&, const qv::connectionInput&,
                                            const std::string&)>
        dial = [](const qv::Context&, const qv::connectionInput&,
                  const std::string&) -> qv::Result<qv::RemotePtr> { return quietRemote(); };
    std::function<qv::Result<std::string>(const qv::Context&, qv::remote&)> discover =
        [](const qv::Context&, qv::remote&) -> qv::Result<std::string> {
        return std::string("/usr/bin/docker");
    };
    std::function<qv::Result<std::vector<qv::folder>>(const qv::Context&, qv::remote&,
                                                      qv::nasPlatform, std::string_view)>
        listFolders = [](const qv::Context&, qv::remote&, qv::nasPlatform,
                         std::string_view) -> qv::Result<std::vector<qv::folder>> {
        return std::vector<qv::folder>{};
    };
    std::function<qv::Status(const qv::Context&, const qv::connectedNas&, const qv::installPlan&,
                             std::string_view, const qv::ProgressFn&)>
        install = [](const qv::Context&, const qv::connectedNas&, const qv::installPlan&,
                     std::string_view, const qv::ProgressFn&) -> qv::Status { return {}; };
};

// The session's NAS work in a test: each step is the test's.
class fakeNasWork final : public qv::nasWork {
  public:
    qv::Result<qv::RemotePtr> dial(const qv::Context& ctx, const qv::connectionInput& in,
                                   const std::string& known) override {
        return steps.dial(ctx, in, known);
    }
    qv::Result<std::string> discover(const qv::Context& ctx, qv::remote& nas) override {
        return steps.discover(ctx, nas);
    }
    qv::Result<std::vector<qv::folder>> listFolders(const qv::Context& ctx, qv::remote& nas,
                                                    qv::nasPlatform platform,
                                                    std::string_view path) override {
        return steps.listFolders(ctx, nas, platform, path);
    }
    qv::Status install(const qv::Context& ctx, const qv::connectedNas& nas,
                       const qv::installPlan& plan, std::string_view payload,
                       const qv::ProgressFn& update) override {
        return steps.install(ctx, nas, plan, payload, update);
    }
    fakeSteps steps;
};

inline constexpr const char* kHost = "127.0.0.1:45678";

// A session whose NAS work is a fakeNasWork; steps are its replaceable steps. Its network search
// is the session's own, which finds nothing.
class testSession : public qv::session {
  public:
    testSession() : testSession(std::make_shared<fakeNasWork>()) {}
    fakeSteps& steps;

  private:
    explicit testSession(std::shared_ptr<fakeNasWork> work)
        : qv::session(qv::randomSecret(), kHost, "/nonexistent/known_hosts", work),
          steps(work->steps) {}
};

inline std::unique_ptr<testSession> makeSession() {
    return std::make_unique<testSession>();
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

inline std::string bearer(const qv::session& a) {
    return "Bearer " + qv::bearerFor(a.token.view());
}

// A request as the page sends it: own host, token, and for POST the own origin.
inline qv::httpRequest pageRequest(const qv::session& a, std::string method, std::string target,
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

inline qv::httpResponse call(qv::session& a, const qv::httpRequest& r) {
    return qv::handler(a, r, qv::Context::background());
}

inline nlohmann::json bodyJson(const qv::httpResponse& w) {
    return nlohmann::json::parse(w.body, nullptr, false);
}

inline const char* kConnectBody =
    R"({"platform":"ugreen","host":" nas.local ","port":0,"user":" admin ","password":"pw"})";

}  // namespace qvtest
