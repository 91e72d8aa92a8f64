// The image checked ahead of the run: its verdict taken over only for the unchanged file, a
// check still running awaited and never begun twice, cancellation while awaiting, and the end.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "core/hex.hpp"
#include "images/early_check.hpp"
#include "images/verified_image.hpp"
#include "support/docker_archive.hpp"
#include "support/fake_remote.hpp"
#include "support/image_files.hpp"

namespace {

using namespace std::chrono_literals;
using qvtest::ScratchDir;

const std::string kChecksum =
    "Die Prüfsumme des Helper-Images stimmt nicht. Bitte das vollständige Installer-Paket erneut "
    "herunterladen.";

constexpr std::size_t kImageBytes = 200000;
// The reads of one whole pass in 32 KiB pieces, the last one finding the end.
constexpr int kOnePass = static_cast<int>((kImageBytes + 32767) / 32768) + 1;

std::chrono::nanoseconds changeTime(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec);
}

// Waits until the file system's clock has moved past the file's change time, so that a write
// from now on shows in its times, as it does for a file that has lain in its folder a while.
void letTheClockMovePast(const ScratchDir& dir, const std::string& path) {
    const std::string probe = dir / "clock-probe";
    const auto changed = changeTime(path);
    for (int i = 0; i < 10000; ++i) {
        qvtest::writeFile(probe, "x");
        if (changeTime(probe) > changed)
            return;
        std::this_thread::sleep_for(100us);
    }
    FAIL() << "the file system's clock does not move";
}

// Counts events and lets a test wait for a number of them.
class tally {
  public:
    void add() {
        std::lock_guard lock(mu_);
        ++n_;
        cv_.notify_all();
    }
    int value() {
        std::lock_guard lock(mu_);
        return n_;
    }
    void waitFor(int n) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return n_ >= n; });
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    int n_ = 0;
};

// An image folder with one correct amd64 image and its early check, whose reads are counted and
// can be held at a chosen read.
class EarlyCheckConcurrency : public testing::Test {
  protected:
    void SetUp() override {
        // A real image archive, so that its transfer gets as far as it would.
        const auto archive = qvtest::makeDockerArchive(
            {.layerData = {qvtest::randomBytes(kImageBytes)}, .gzip = false});
        content = archive.bytes;
        imagePath = dir / "helper-linux-amd64.tar.gz";
        qvtest::writeFile(imagePath, content);
        amd64 = {"amd64", "helper-linux-amd64.tar.gz", qv::sha256Hex(content),
                 static_cast<std::int64_t>(content.size()), archive.imageID};
        bundle.root = dir.path().string();
        bundle.records = {amd64};
        nas.first("", [this](const qv::Context&, std::string_view) {
            asked.add();
            return qv::RunResult{"x86_64\n", std::nullopt};
        });
        useChecker();
    }

    void TearDown() override {
        release = true;
        bundle.early.reset();  // joins its threads
    }

    void useChecker(std::chrono::nanoseconds settle = 0ns) {
        qv::earlyCheckOptions options;
        options.settle = settle;
        options.read = [this](const qv::Context& ctx, int fd,
                              std::span<char> buf) -> qv::Result<std::size_t> {
            const int n = ++reads;
            if (n == holdAt) {
                held.add();
                // Held until the test lets it go or the check is ended.
                while (!release && !ctx.done())
                    std::this_thread::sleep_for(1ms);
            }
            ssize_t got = ::read(fd, buf.data(), buf.size());
            if (got < 0)
                return qv::fail(qv::Error::system(errno, "read"));
            if (got == 0)
                ended.add();
            return static_cast<std::size_t>(got);
        };
        bundle.early = std::make_shared<qv::earlyCheck>(options);
    }

    // Starts the folder's check and waits until it has read the file to its end.
    void checkedAhead() {
        const int target = ended.value() + 1;
        bundle.early->startFolder(bundle.root, bundle.records);
        ended.waitFor(target);
    }

    // What the verified image streams to the NAS.
    std::string streamed(qv::verifiedImage& image) {
        FakeRemote target;
        std::string sent;
        target.onStream([&](const qv::Context&, std::string_view, qv::Reader& in) {
            sent = qvtest::drain(in).value_or("");
            return qv::RunResult{};
        });
        (void)image.load(qv::Context(), connectedTo(target), "/volume1/docker/quorvia", nullptr);
        return sent;
    }

    // A file the prepare hook hands out as if it had been downloaded: without a name.
    void prepareFrom(const std::string& data) {
        bundle.prepare = [this, data](const qv::Context&, const qv::imageRecord&) {
            qv::uniqueFd fd =
                qvtest::unnamedFileWith(downloads / "quorvia-helper-image-1.tar.gz", data);
            EXPECT_GE(fd.get(), 0);
            return qv::Result<qv::uniqueFd>(std::move(fd));
        };
    }

    ScratchDir dir, downloads;
    std::string content, imagePath;
    qv::imageRecord amd64;
    qv::imageBundle bundle;
    FakeRemote nas;
    std::atomic<int> reads = 0;
    std::atomic<int> holdAt = 0;  // 0: no read is held
    std::atomic<bool> release = false;
    tally held, ended, asked;
};

TEST_F(EarlyCheckConcurrency, UnchangedFileIsTakenOverWithoutAnotherRead) {
    checkedAhead();
    ASSERT_EQ(reads, kOnePass);
    const int fds = qvtest::openDescriptors();
    auto image = qv::selectAndVerify(bundle, qv::Context(), nas);
    ASSERT_TRUE(image) << image.error().message();
    EXPECT_EQ(reads, kOnePass) << "the unchanged file was read again";
    EXPECT_EQ(qvtest::openDescriptors(), fds + 1);
    EXPECT_FALSE(image->temporary());
    EXPECT_EQ(streamed(*image), content) << "the taken-over descriptor streams from its start";
    image->close();
    EXPECT_EQ(qvtest::openDescriptors(), fds);

    // A failed run leaves the verdict for the next one.
    image = qv::selectAndVerify(bundle, qv::Context(), nas);
    ASSERT_TRUE(image) << image.error().message();
    EXPECT_EQ(reads, kOnePass);
}

TEST_F(EarlyCheckConcurrency, MismatchFoundAheadIsTheChecksumMessageWithoutAnotherRead) {
    std::string changed = content;
    changed[100] ^= 0x01;
    qvtest::writeFile(imagePath, changed);
    checkedAhead();
    const int fds = qvtest::openDescriptors();
    auto image = qv::selectAndVerify(bundle, qv::Context(), nas);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().message(), kChecksum);
    EXPECT_EQ(reads, kOnePass);
    EXPECT_EQ(qvtest::openDescriptors(), fds);
}

TEST_F(EarlyCheckConcurrency, FileChangedAfterTheCheckIsCheckedAgain) {
    std::string oneByteOff = content;
    oneByteOff[kImageBytes / 2] ^= 0x20;
    struct Case {
        const char* what;
        std::function<void(const std::string& path)> change;
        bool matches;  // after the change
    } cases[] = {
        {"one byte changed in place",
         [&](const std::string& path) {
             std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
             f.seekp(kImageBytes / 2);
             f.put(oneByteOff[kImageBytes / 2]);
         },
         false},
        {"written again with the same bytes",
         [&](const std::string& path) { qvtest::writeFile(path, content); }, true},
        {"replaced by another file with the same bytes",
         [&](const std::string& path) {
             qvtest::writeFile(path + ".new", content);
             qvtest::fs::rename(path + ".new", path);
         },
         true},
        {"replaced by a wrong file of the same size, its times copied",
         [&](const std::string& path) {
             struct stat old {};
             ASSERT_EQ(::stat(path.c_str(), &old), 0);
             qvtest::writeFile(path + ".new", oneByteOff);
             const timespec times[2] = {old.st_atim, old.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, (path + ".new").c_str(), times, 0), 0);
             qvtest::fs::rename(path + ".new", path);
         },
         false},
        {"only its modification time set back",
         [&](const std::string& path) {
             const timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
             ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qvtest::writeFile(imagePath, content);
        useChecker();
        reads = 0;
        checkedAhead();
        ASSERT_EQ(reads, kOnePass);
        letTheClockMovePast(dir, imagePath);
        c.change(imagePath);
        auto image = qv::selectAndVerify(bundle, qv::Context(), nas);
        EXPECT_EQ(reads, 2 * kOnePass) << "not checked again";
        if (c.matches) {
            ASSERT_TRUE(image) << image.error().message();
            EXPECT_EQ(streamed(*image), content);
        } else {
            ASSERT_FALSE(image);
            EXPECT_EQ(image.error().message(), kChecksum);
        }
    }
}

// A write in the same tick of the file system's clock as the check's start would leave the times
// as they were: a file changed just before its check is never taken over.
TEST_F(EarlyCheckConcurrency, FileChangedJustBeforeItsCheckIsCheckedAgain) {
    useChecker(std::chrono::seconds(2));
    checkedAhead();
    auto image = qv::selectAndVerify(bundle, qv::Context(), nas);
    ASSERT_TRUE(image) << image.error().message();
    EXPECT_EQ(reads, 2 * kOnePass);
}

TEST_F(EarlyCheckConcurrency, CheckStillRunningIsAwaitedNotStartedTwice) {
    holdAt = 2;
    bundle.early->startFolder(bundle.root, bundle.records);
    held.waitFor(1);
    auto run = std::async(std::launch::async,
                          [this] { return qv::selectAndVerify(bundle, qv::Context(), nas); });
    EXPECT_EQ(run.wait_for(50ms), std::future_status::timeout) << "the run did not wait";
    release = true;
    auto image = run.get();
    ASSERT_TRUE(image) << image.error().message();
    EXPECT_EQ(reads, kOnePass) << "the file was read twice";
    EXPECT_EQ(streamed(*image), content);
}

TEST_F(EarlyCheckConcurrency, CancellingWhileAwaitingEndsTheRunAndKeepsTheCheck) {
    holdAt = 2;
    bundle.early->startFolder(bundle.root, bundle.records);
    held.waitFor(1);
    const int fds = qvtest::openDescriptors();
    auto ctx = qv::Context::withCancel(qv::Context());
    auto run =
        std::async(std::launch::async, [&] { return qv::selectAndVerify(bundle, ctx, nas); });
    asked.waitFor(1);  // past the processor question: at the image
    ctx.cancel();
    auto image = run.get();
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().kind(), qv::ErrorKind::Cancelled) << image.error().message();
    EXPECT_EQ(qvtest::openDescriptors(), fds);

    // The check goes on and serves the next run.
    release = true;
    ended.waitFor(1);
    image = qv::selectAndVerify(bundle, qv::Context(), nas);
    ASSERT_TRUE(image) << image.error().message();
    EXPECT_EQ(reads, kOnePass);
}

TEST_F(EarlyCheckConcurrency, DownloadedFileIsCheckedOnceAfterItArrives) {
    prepareFrom(content);
    qvtest::fs::remove(imagePath);
    const int fds = qvtest::openDescriptors();
    auto image = qv::selectAndVerify(bundle, qv::Context(), nas);
    ASSERT_TRUE(image) << image.error().message();
    EXPECT_EQ(reads, kOnePass);
    EXPECT_TRUE(image->temporary());
    EXPECT_EQ(qvtest::openDescriptors(), fds + 1) << "the check let go of the file";
    EXPECT_EQ(streamed(*image), content);

    std::string changed = content;
    changed.back() ^= 0x40;
    prepareFrom(changed);
    image = qv::selectAndVerify(bundle, qv::Context(), nas);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().message(), kChecksum);
    EXPECT_EQ(qvtest::openDescriptors(), fds);
    EXPECT_TRUE(downloads.entries().empty());
}

TEST_F(EarlyCheckConcurrency, CancellingWhileADownloadIsCheckedLetsTheFileGo) {
    prepareFrom(content);
    holdAt = 2;
    const int fds = qvtest::openDescriptors();
    auto ctx = qv::Context::withCancel(qv::Context());
    std::thread canceller([&] {
        held.waitFor(1);
        ctx.cancel();
    });
    auto image = qv::selectAndVerify(bundle, ctx, nas);
    canceller.join();
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().kind(), qv::ErrorKind::Cancelled) << image.error().message();
    EXPECT_LT(reads, kOnePass);
    EXPECT_EQ(qvtest::openDescriptors(), fds) << "a descriptor of the download is still open";
}

TEST_F(EarlyCheckConcurrency, StopEndsARunningCheckAndTheRunChecksItself) {
    holdAt = 2;
    bundle.early->startFolder(bundle.root, bundle.records);
    held.waitFor(1);
    bundle.early->stop();  // the held read sees the end; the thread is joined
    const int afterStop = reads;
    EXPECT_EQ(afterStop, 2) << "the check read on after its end";
    auto image = qv::selectAndVerify(bundle, qv::Context(), nas);
    ASSERT_TRUE(image) << image.error().message();
    EXPECT_EQ(reads, afterStop + kOnePass);
    bundle.early->startFolder(bundle.root, bundle.records);  // after the end: nothing begins
    EXPECT_EQ(reads, afterStop + kOnePass);
}

}  // namespace
