// Test helper: the assistant's HTTP server and session on loopback with a fresh session token, the
// known-hosts file in a scratch folder, and API requests sent as the page sends them.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/secret.hpp"
#include "http/server.hpp"
#include "install/install_run.hpp"
#include "nas/dial.hpp"
#include "nas/simnas.hpp"
#include "session/handler.hpp"
#include "session/nas_work.hpp"
#include "session/session.hpp"
#include "support/counting_remote.hpp"
#include "support/http_exchange.hpp"

namespace testapi {

using namespace std::chrono_literals;

// One parsed reply. The status stays 0 and the body null when no usable HTTP answer arrived; an
// answer whose body is not JSON has its status set and a discarded JSON value as body.
struct Answer {
    int status = 0;
    nlohmann::json body;
};

// The product's NAS work; the sign-in's settings can be replaced and the installation's
// readiness wait shortened. streamed counts the bytes every installation streamed to the NAS.
class apiNasWork final : public qv::realNasWork {
  public:
    qv::Result<qv::RemotePtr> dial(const qv::Context& ctx, const qv::connectionInput& in,
                                   const std::string& knownFile) override {
        std::optional<qv::dialSettings> settings;
        {
            std::lock_guard lock(mu_);
            settings = dialWith_;
        }
        if (!settings)
            return realNasWork::dial(ctx, in, knownFile);
        return qv::dialNASWith(ctx, in, knownFile, *settings);
    }
    void dialWith(qv::dialSettings settings) {
        std::lock_guard lock(mu_);
        dialWith_ = std::move(settings);
    }
    qv::Status install(const qv::Context& ctx, const qv::connectedNas& given,
                       const qv::installPlan& plan, std::string_view payload,
                       const qv::ProgressFn& update) override {
        qv::connectedNas nas = given;
        nas.link = std::make_shared<qvtest::CountingRemote>(given.link, streamed);
        {
            std::lock_guard lock(mu_);
            phases_.clear();
        }
        // Every phase the run reports, also one too short for a poll of the status to see.
        const qv::ProgressFn recording = [this, &update](const qv::progress& p) {
            {
                std::lock_guard lock(mu_);
                if (phases_.empty() || phases_.back() != p.Phase)
                    phases_.push_back(p.Phase);
            }
            update(p);
        };
        const auto wait = readyWait.load();
        if (wait == std::chrono::seconds::zero())
            return realNasWork::install(ctx, nas, plan, payload, recording);
        qv::installTimings timings;
        timings.readyWait = wait;
        return qv::installUsingImage(ctx, nas, plan, payload, recording, timings);
    }
    // The phases the last run reported, in order, each run of one phase named once.
    std::vector<std::string> reportedPhases() {
        std::lock_guard lock(mu_);
        return phases_;
    }
    // Zero: the product's own wait.
    std::atomic<std::chrono::seconds> readyWait{std::chrono::seconds::zero()};
    std::atomic<std::int64_t> streamed{0};

  private:
    std::mutex mu_;
    std::optional<qv::dialSettings> dialWith_;
    std::vector<std::string> phases_;
};

class AssistantApiTest : public testing::Test {
  protected:
    // GoogleTest runs this once before the suite's first test, so the tests of a suite share the
    // simulated NAS while SetUp() gives each its own server and session.
    static void SetUpTestSuite() { simnas::up(); }

    void SetUp() override {
        char dir[] = "/tmp/qv-api-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        dir_ = dir;
        auto listening = qv::httpServer::listen(0);
        ASSERT_TRUE(listening) << listening.error().message();
        server_ = std::move(*listening);
        host_ = "127.0.0.1:" + std::to_string(server_->port());
        work_ = std::make_shared<apiNasWork>();
        app_ =
            std::make_unique<qv::session>(qv::randomSecret(), host_, dir_ + "/known_hosts", work_);
        // The network search stays the session's own, which sends nothing and finds nothing.
        using findFn = qv::Result<std::vector<qv::nasUnit>> (*)(const qv::Context&);
        const findFn* search = app_->findUnits.target<findFn>();
        ASSERT_TRUE(search && *search == &qv::findNoUnits);
        serving_ = std::thread([this] {
            server_->serve([this](const qv::httpRequest& r, const qv::Context& ctx) {
                return qv::handler(*app_, r, ctx);
            });
        });
    }

    void TearDown() override {
        // A task still running ends with the NAS connection closed below.
        if (server_) {
            server_->shutdown(2s);
            if (serving_.joinable())
                serving_.join();
            server_->stop(10s);
        }
        if (app_) {
            (void)app_->tasks.waitFor(60s);
            if (auto nas = app_->view().nas.link)
                nas->Close();
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // One request with the session's bearer value; a POST also carries the assistant's own origin.
    Answer request(const std::string& method, const std::string& path, const std::string& body) {
        const std::string req = testhttp::apiRequest(host_, app_->token.view(), method, path, body);
        const std::string raw = exchange(req);
        Answer a;
        const auto head = raw.find("\r\n\r\n");
        if (raw.size() < 12 || head == std::string::npos) {
            ADD_FAILURE() << "no HTTP answer";
            return a;
        }
        a.status = std::stoi(raw.substr(9, 3));
        a.body = nlohmann::json::parse(raw.substr(head + 4), nullptr, false);
        return a;
    }

    Answer post(const std::string& path, const nlohmann::json& body) {
        // dump() throws on strings that are not valid UTF-8; a deliberately malformed body has to
        // go through request() as text.
        return request("POST", path, body.dump());
    }

    std::string exchange(const std::string& request) {
        return testhttp::exchange(server_->port(), request);
    }

    // The product's installation run with a shorter readiness wait.
    void shortReadinessWait(std::chrono::seconds wait) { work_->readyWait = wait; }

    // Signs in to the simulated NAS as its administrator, its host key confirmed.
    Answer connect(const std::string& platform) {
        return post("/api/connect", {{"platform", platform},
                                     {"host", simnas::kHost},
                                     {"port", simnas::kPasswordPort},
                                     {"user", simnas::kAdminUser},
                                     {"password", simnas::kAdminPassword},
                                     {"fingerprint", simnas::hostKeyFingerprint()}});
    }

    // Polls the status as the page does until the installation has ended; phases: every phase
    // the run reported (a poll can miss a short one).
    nlohmann::json waitForEnd(std::vector<std::string>* phases = nullptr,
                              std::chrono::seconds limit = 300s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        nlohmann::json status;
        while (std::chrono::steady_clock::now() < until) {
            status = request("GET", "/api/status", "").body;
            if (status.value("ready", false) || status.value("failed", false)) {
                if (phases)
                    *phases = work_->reportedPhases();
                return status;
            }
            std::this_thread::sleep_for(250ms);
        }
        ADD_FAILURE() << "the installation did not end: " << status.dump();
        return status;
    }

    std::string dir_;
    std::string host_;
    std::unique_ptr<qv::httpServer> server_;
    // Shared with the session, so a test can change the dial settings or the wait after the
    // session was built.
    std::shared_ptr<apiNasWork> work_;
    std::unique_ptr<qv::session> app_;
    std::thread serving_;
};

}  // namespace testapi
