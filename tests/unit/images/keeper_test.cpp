// The kept download against a local HTTPS server: fetched in the background, taken over complete
// or still running, continued after a failed background download, and dropped without a trace.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/hex.hpp"
#include "core/settings.hpp"
#include "images/image_keeper.hpp"
#include "images/verified_image.hpp"
#include "support/image_files.hpp"
#include "support/open_files.hpp"

namespace {

using namespace std::chrono_literals;
using qvtest::contentOf;
using qvtest::ScratchDir;

constexpr const char* kComplete = qv::kDownloadCompleteDetail;

std::string hostName() {
    std::string host(qv::settings::downloadHost);
    return host.substr(0, host.rfind(':') == std::string::npos ? host.size() : host.rfind(':'));
}

class Keeper : public testing::Test {
  protected:
    void SetUp() override {
        ::unsetenv("https_proxy");
        ::unsetenv("HTTPS_PROXY");
        content = qvtest::randomBytes(2 * 1048576 + 77, 5);
        qvtest::writeFile(files / "linux-amd64.tar.gz", content);
        server.emplace(certs.path().string(), files.path().string(), hostName());
        options.download.host = std::string(qv::settings::downloadHost);
        options.download.connectTo = "127.0.0.1:" + std::to_string(server->port());
        options.download.caFile = server->caFile();
        options.download.tempDir = temp.path().string();
        record = {"amd64", "helper-linux-amd64.tar.gz", qv::sha256Hex(content),
                  static_cast<std::int64_t>(content.size()), "sha256:" + std::string(64, 'b')};
        keeper.emplace(
            [this](const qv::progress& p) {
                std::lock_guard lock(mu);
                reports.push_back(p);
            },
            options);
    }
    void TearDown() override { keeper.reset(); }

    // How the server answers the image's path from now on ("pace 1000000", "cut 60", ...).
    void serve(const std::string& mode) { qvtest::writeFile(files / "mode", mode); }

    // The requests answered so far: (Range asked or "-", bytes sent).
    qvtest::ServedRequests requests() const { return qvtest::servedRequests(files.path()); }

    // Waits (bounded, never asserted on time) until the condition holds.
    template <class F>
    bool waitFor(F done) {
        for (int i = 0; i < 3000; ++i) {
            if (done())
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return done();
    }

    bool reportedDownloading() {
        std::lock_guard lock(mu);
        for (const auto& p : reports) {
            if (p.Step == qv::step::download && p.DetailTemplate == qv::kDownloadProgressTemplate)
                return true;
        }
        return false;
    }

    ScratchDir certs, files, temp;
    std::string content;
    std::optional<qvtest::HttpsServer> server;
    qv::imageKeeperOptions options;
    qv::imageRecord record;
    std::mutex mu;
    std::vector<qv::progress> reports;
    std::optional<qv::imageKeeper> keeper;
};

TEST_F(Keeper, BackgroundDownloadIsTakenOverCompleteAndNeverFetchedTwice) {
    keeper->prefetch(record);
    ASSERT_TRUE(waitFor([&] { return keeper->detail() == qv::sentence(kComplete); }))
        << keeper->detail().text();
    {
        // Nothing of a background download reaches the operation state.
        std::lock_guard lock(mu);
        EXPECT_TRUE(reports.empty());
    }

    for (int attempt = 0; attempt < 2; ++attempt) {
        auto file = keeper->obtain(qv::Context(), record);
        ASSERT_TRUE(file) << file.error().message();
        EXPECT_EQ(contentOf(*file), content);
        EXPECT_EQ(::lseek(file->get(), 0, SEEK_CUR), 0);
    }
    keeper->prefetch(record);  // a new sign-in to a NAS of the same processor
    EXPECT_TRUE(waitFor([&] { return !requests().empty(); }));
    EXPECT_EQ(requests(), (std::vector<std::pair<std::string, std::int64_t>>{
                              {"-", static_cast<std::int64_t>(content.size())}}));
}

TEST_F(Keeper, RunningBackgroundDownloadIsTakenOverWhereItStands) {
    serve("pace 1000000");
    keeper->prefetch(record);
    ASSERT_TRUE(waitFor([&] { return keeper->detail().Template == qv::kDownloadProgressTemplate; }))
        << keeper->detail().text();
    auto file = keeper->obtain(qv::Context(), record);
    ASSERT_TRUE(file) << file.error().message();
    EXPECT_EQ(contentOf(*file), content);
    // One request in all (the server writes its line once the body is out), and its figures
    // became the installation's reports.
    EXPECT_TRUE(waitFor([&] { return !requests().empty(); }));
    EXPECT_EQ(requests().size(), 1u);
    EXPECT_TRUE(reportedDownloading());
}

TEST_F(Keeper, FailedBackgroundDownloadIsContinuedByTheInstallation) {
    serve("cut 60");
    keeper->prefetch(record);
    ASSERT_TRUE(
        waitFor([&] { return requests().size() == 1 && keeper->detail().Template.empty(); }));
    const std::int64_t cut = static_cast<std::int64_t>(content.size()) * 60 / 100;
    serve("range");
    auto file = keeper->obtain(qv::Context(), record);
    ASSERT_TRUE(file) << file.error().message();
    EXPECT_EQ(contentOf(*file), content);
    EXPECT_TRUE(waitFor([&] { return requests().size() == 2; }));
    EXPECT_EQ(requests(), (std::vector<std::pair<std::string, std::int64_t>>{
                              {"-", cut},
                              {"bytes=" + std::to_string(cut) + "-",
                               static_cast<std::int64_t>(content.size()) - cut}}));
}

// Quit, the idle end, or a sign-in to a NAS of another processor: nothing of the image stays.
TEST_F(Keeper, DroppedDownloadLeavesNothingBehind) {
    serve("pace 200000");
    keeper->prefetch(record);
    ASSERT_TRUE(
        waitFor([&] { return keeper->detail().Template == qv::kDownloadProgressTemplate; }));
    keeper->drop();
    EXPECT_TRUE(keeper->detail().Template.empty());
    EXPECT_TRUE(qvtest::openFilesIn(temp.path()).empty());
    EXPECT_TRUE(temp.entries().empty());

    // A complete copy, then a NAS of another processor (whose image the server lacks).
    serve("range");
    keeper->prefetch(record);
    ASSERT_TRUE(waitFor([&] { return keeper->detail() == qv::sentence(kComplete); }));
    qv::imageRecord arm = record;
    arm.Architecture = "arm64";
    keeper->prefetch(arm);
    ASSERT_TRUE(waitFor([&] { return keeper->detail().Template.empty(); }));
    EXPECT_TRUE(qvtest::openFilesIn(temp.path()).empty());
    // The first processor's image is fetched again in full.
    auto file = keeper->obtain(qv::Context(), record);
    ASSERT_TRUE(file) << file.error().message();
    EXPECT_EQ(contentOf(*file), content);
    // The server notes the cancelled paced request whenever its writes fail; the last complete
    // answer is the whole file, asked without Range.
    const std::pair<std::string, std::int64_t> whole{"-",
                                                     static_cast<std::int64_t>(content.size())};
    EXPECT_TRUE(waitFor([&] {
        const auto r = requests();
        return std::count(r.begin(), r.end(), whole) == 2;
    }));
}

}  // namespace
