// The command channel notices a NAS whose link silently went away (its end of the link down:
// nothing answers, nothing resets), whether the command waits for a silent NAS or streams input
// to it, with the limits shortened; a new connection works once the link is back.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "nas/dial.hpp"
#include "nas/simnas.hpp"
#include "support/endless_reader.hpp"
#include "support/short_link_watch.hpp"

namespace {

using namespace std::chrono_literals;
using qv::Context;

using simnas::endlessReader;

class LinkWatch : public ::testing::TestWithParam<const char*> {
  protected:
    static void SetUpTestSuite() { simnas::up(); }
    void SetUp() override {
        simnas::reset();
        char tmpl[] = "/tmp/qv-link-watch-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        linkUp();
        // The command left running on the NAS, by the number it wrote down.
        (void)simnas::exec(
            "[ -f /tmp/qv-link-watch-pid ] && kill -KILL \"$(cat /tmp/qv-link-watch-pid)\"; "
            "rm -f /tmp/qv-link-watch-pid");
        std::filesystem::remove_all(dir_);
    }

    qv::Result<qv::RemotePtr> dial() {
        qv::connectionInput in;
        in.Platform = "ugreen";
        in.Host = simnas::kHost;
        in.Port = simnas::kPasswordPort;
        in.User = simnas::kRootUser;
        in.Password = qv::Secret(simnas::kRootPassword);
        in.Fingerprint = simnas::hostKeyFingerprint();
        qv::dialSettings settings;
        settings.link = qvtest::shortLinkWatch();
        return qv::dialNASWith(Context::withTimeout(Context::background(), 60s), in,
                               dir_ + "/known_hosts", settings);
    }

    void linkDown() {
        ASSERT_TRUE(simnas::cutLink());
        down_ = true;
    }
    void linkUp() {
        if (!std::exchange(down_, false))
            return;
        simnas::restoreLink();
    }

    std::string dir_;
    bool down_ = false;
};

// The command's context outlasts the test by far: only the link watch can end the command
// with a lost connection; without it the command would wait for the context and report its
// deadline.
TEST_P(LinkWatch, VanishedNasFailsTheRunningCommandAsALostConnection) {
    const std::string what = GetParam();
    auto remote = dial();
    ASSERT_TRUE(remote) << remote.error().message();
    auto* streaming = dynamic_cast<qv::streamRemote*>(remote->get());
    ASSERT_NE(streaming, nullptr);

    qv::RunResult r;
    std::thread runner([&] {
        const Context ctx = Context::withTimeout(Context::background(), 30s);
        if (what == "waiting") {
            r = (*remote)->Run(ctx,
                               "echo started; echo $$ > /tmp/qv-link-watch-pid; exec sleep 100");
        } else {
            endlessReader input;
            r = streaming->RunStream(
                ctx, "echo started; echo $$ > /tmp/qv-link-watch-pid; exec cat > /dev/null", input);
        }
    });
    std::this_thread::sleep_for(1500ms);
    linkDown();
    runner.join();
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(r.error->is(qv::ErrorKind::ConnectionLost)) << r.error->message();
    EXPECT_FALSE(r.error->is(qv::ErrorKind::DeadlineExpired)) << r.error->message();
    EXPECT_EQ(r.output, "started\n");
    // The connection is done with; a later command fails at once.
    const auto after = (*remote)->Run(Context::withTimeout(Context::background(), 30s), "true");
    EXPECT_TRUE(after.error && after.error->is(qv::ErrorKind::ConnectionLost));
    (*remote)->Close();

    linkUp();
    auto again = dial();
    ASSERT_TRUE(again) << again.error().message();
    const auto ok = (*again)->Run(Context::withTimeout(Context::background(), 30s), "echo back");
    EXPECT_TRUE(ok.ok());
    EXPECT_EQ(ok.output, "back\n");
    (*again)->Close();
}

INSTANTIATE_TEST_SUITE_P(Cut, LinkWatch, ::testing::Values("waiting", "streaming"));

}  // namespace
