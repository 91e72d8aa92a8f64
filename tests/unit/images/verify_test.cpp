// Choosing and verifying the local image file, and the transfer and import commands.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "core/hex.hpp"
#include "core/shell.hpp"
#include "images/verified_image.hpp"
#include "nas/file_cli.hpp"
#include "support/docker_archive.hpp"
#include "support/fake_remote.hpp"
#include "support/image_files.hpp"
#include "support/local_shell.hpp"

namespace {

using qvtest::ScratchDir;

// The text expected for whatever is decided without hashing: no file, something that is not a
// regular file, or a size other than the record's. A file of the right size with other bytes gets
// kChecksum instead.
const std::string kMissing =
    "Das fertige Helper-Image fehlt oder ist unvollständig. Bitte das vollständige "
    "Installer-Paket entpacken.";
const std::string kChecksum =
    "Die Prüfsumme des Helper-Images stimmt nicht. Bitte das vollständige Installer-Paket erneut "
    "herunterladen.";
// Expected once the import script has succeeded but Docker's answer does not match the image; a
// failed import script has a text of its own.
const std::string kNotConfirmed =
    "Docker hat das erwartete Helper-Image nicht bestätigt. Der Container wurde nicht gestartet.";
const std::string kNoImage =
    "Für diesen NAS-Prozessor enthält dieses Paket noch kein geprüftes Helper-Image. Bitte ein "
    "passendes Installer-Paket verwenden.";

// A successful command: the empty optional is the error slot of RunResult, so tests of a failure
// build the RunResult themselves.
qv::RunResult answer(std::string output) {
    return {std::move(output), std::nullopt};
}

// An image folder with one correct amd64 image and a NAS that reports x86_64.
class Selection : public testing::Test {
  protected:
    // The record is computed from the generated bytes, so size, digest and image ID agree until a
    // test changes the file or the record. The file name ends in .gz although the content is a
    // plain tar.
    void SetUp() override {
        // A real image archive of about 200 kB, uncompressed as Docker's load also takes it.
        archive = qvtest::makeDockerArchive({.gzip = false, .padding = 193856});
        content = archive.bytes;
        imagePath = dir / "helper-linux-amd64.tar.gz";
        qvtest::writeFile(imagePath, content);
        // Field order is Architecture, File, SHA256, Bytes, ImageID.
        amd64 = {"amd64", "helper-linux-amd64.tar.gz", qv::sha256Hex(content),
                 static_cast<std::int64_t>(content.size()), archive.imageID};
        bundle.root = dir.path().string();
        bundle.records = {amd64};
        // The empty prefix matches whatever command arrives. The handler reads uname when it is
        // called, so a test can change the member afterwards; a handler registered later for the
        // same prefix takes precedence, which the derived fixtures depend on.
        nas.first("", [this](const qv::Context&, std::string_view) { return answer(uname); });
    }

    // A file the prepare hook hands out as if it had been downloaded: without a name, its
    // position at the end.
    void prepareFrom(const std::string& data) {
        // data is captured by value because the hook runs after prepareFrom has returned. Each
        // call records the record it was given, and the length of that list also numbers the
        // files: the first is "...-1.tar.gz", the next "...-2.tar.gz".
        bundle.prepare = [this, data](const qv::Context&, const qv::imageRecord& r) {
            prepared.push_back(r);
            qv::uniqueFd fd = qvtest::unnamedFileWith(
                downloads / ("quorvia-helper-image-" + std::to_string(prepared.size()) + ".tar.gz"),
                data);
            // EXPECT and not ASSERT: the fatal macros contain a plain return, which does not
            // compile in a lambda that returns a value.
            EXPECT_GE(fd.get(), 0);
            return qv::Result<qv::uniqueFd>(std::move(fd));
        };
    }

    // Downloads get a folder of their own, so a test can tell a leftover temporary file from the
    // image folder's content by looking at its entries.
    ScratchDir dir, downloads;
    qvtest::dockerArchive archive;
    std::string content, imagePath;
    // What the NAS prints for "uname -m"; the trailing newline is part of the usual answer and has
    // to be tolerated.
    std::string uname = "x86_64\n";
    qv::imageRecord amd64;
    qv::imageBundle bundle;
    FakeRemote nas;
    std::vector<qv::imageRecord> prepared;
};

TEST_F(Selection, VerifiedFileFromTheImageFolderStaysAfterClose) {
    // Counted before the call, so that the one extra descriptor afterwards can only be the one the
    // verified image holds.
    int fds = qvtest::openDescriptors();
    auto image = qv::selectAndVerify(bundle, qv::Context(), nas);
    ASSERT_TRUE(image) << image.error().message();
    EXPECT_EQ(nas.commands(), std::vector<std::string>{"uname -m"});
    EXPECT_EQ(image->record(), amd64);
    EXPECT_FALSE(image->temporary());
    EXPECT_EQ(qvtest::openDescriptors(), fds + 1);
    // Closing twice is allowed: the second call finds nothing left to close and the count stays
    // where it started.
    image->close();
    image->close();
    EXPECT_EQ(qvtest::openDescriptors(), fds);
    EXPECT_TRUE(qvtest::fs::exists(imagePath));
}

// The architecture name is matched exactly after the line end is removed, and the order of the
// records does not matter. Both "aarch64" and "arm64" lead to the arm64 record, while "AArch64" is
// refused although an arm64 record is there.
TEST_F(Selection, ProcessorDecidesTheRecord) {
    qv::imageRecord arm64 = amd64;
    arm64.Architecture = "arm64";
    arm64.File = "helper-linux-arm64.tar.gz";
    // Both files have the same bytes, so size and digest pass for either record and only the
    // Architecture field can make the difference.
    qvtest::writeFile(dir / arm64.File, content);
    struct Case {
        const char* uname;
        std::vector<qv::imageRecord> records;
        std::string wantArch;  // empty: the no-image message
    } cases[] = {
        {"x86_64\n", {amd64}, "amd64"},     {"aarch64", {amd64, arm64}, "arm64"},
        {"arm64", {arm64, amd64}, "arm64"}, {"aarch64\n", {amd64}, ""},
        {"AArch64", {amd64, arm64}, ""},    {"i686", {amd64, arm64}, ""},
    };
    for (const auto& c : cases) {
        uname = c.uname;
        bundle.records = c.records;
        auto image = qv::selectAndVerify(bundle, qv::Context(), nas);
        if (c.wantArch.empty()) {
            ASSERT_FALSE(image) << c.uname;
            EXPECT_EQ(image.error().message(), kNoImage);
        } else {
            ASSERT_TRUE(image) << c.uname << ": " << image.error().message();
            EXPECT_EQ(image->record().Architecture, c.wantArch);
        }
    }
}

TEST_F(Selection, FailedUnameIsTheProcessorMessage) {
    nas.first("", [](const qv::Context&, std::string_view) {
        // The output alone would name a known processor. The error has to win over it, otherwise a
        // failed command could still select an image.
        return qv::RunResult{"x86_64", qv::Error::exitStatus(127, "exit status 127")};
    });
    auto image = qv::selectAndVerify(bundle, qv::Context(), nas);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().message(), "Der NAS-Prozessor konnte nicht geprüft werden.");
}

// A connection that is gone asks for a new one: nothing on it can be checked again.
TEST_F(Selection, UnameOnALostConnectionAsksToConnectAgain) {
    nas.first("", [](const qv::Context&, std::string_view) {
        return qv::RunResult{"", qv::Error::connectionLost("Verbindung verloren.")};
    });
    auto image = qv::selectAndVerify(bundle, qv::Context(), nas);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().message(),
              "Der NAS-Prozessor konnte nicht geprüft werden: Die Verbindung zum NAS ist "
              "unterbrochen. Bitte neu verbinden.");
    // The kind survives beside the new text, so callers can still tell a lost connection from a
    // failed check.
    EXPECT_TRUE(image.error().is(qv::ErrorKind::ConnectionLost));
}

TEST_F(Selection, SymbolicLinkToACorrectFileIsRefused) {
    // The link's target has the right size and digest, so the link itself is the only possible
    // reason for the refusal.
    qvtest::fs::rename(imagePath, dir / "real.tar.gz");
    qvtest::fs::create_symlink(dir / "real.tar.gz", imagePath);
    auto image = qv::selectAndVerify(bundle, qv::Context(), nas);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().message(), kMissing);
}

TEST_F(Selection, FolderOrMissingFileIsRefused) {
    qvtest::fs::remove(imagePath);
    auto image = qv::selectAndVerify(bundle, qv::Context(), nas);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().message(), kMissing);
    qvtest::fs::create_directory(imagePath);
    image = qv::selectAndVerify(bundle, qv::Context(), nas);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().message(), kMissing);
    qvtest::fs::remove(imagePath);
    // With no writer, an ordinary blocking open of a FIFO for reading does not return. The type
    // therefore has to be checked without such an open, or this test would hang.
    ASSERT_EQ(::mkfifo(imagePath.c_str(), 0600), 0);
    image = qv::selectAndVerify(bundle, qv::Context(), nas);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().message(), kMissing);
}

TEST_F(Selection, FileOneByteShortIsRefusedWithoutBeingRead) {
    // Drops the first byte, leaving content.size() - 1 bytes. The size comparison alone must
    // refuse this.
    qvtest::writeFile(imagePath, content.substr(1));
    // Set up after the file is written, so that the test's own open does not count as an event.
    qvtest::Watch watch(imagePath, IN_OPEN | IN_ACCESS);
    int fds = qvtest::openDescriptors();
    auto image = qv::selectAndVerify(bundle, qv::Context(), nas);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().message(), kMissing);
    EXPECT_EQ(watch.events(), 0) << "the file was opened or read";
    EXPECT_EQ(qvtest::openDescriptors(), fds);
}

TEST_F(Selection, OneChangedByteIsTheChecksumMessage) {
    std::string changed = content;
    // Flipping one bit keeps the size, so the file passes the size check and only the digest can
    // reveal the change.
    changed[changed.size() / 2] ^= 0x01;
    qvtest::writeFile(imagePath, changed);
    int fds = qvtest::openDescriptors();
    auto image = qv::selectAndVerify(bundle, qv::Context(), nas);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().message(), kChecksum);
    EXPECT_EQ(qvtest::openDescriptors(), fds);
    EXPECT_TRUE(qvtest::fs::exists(imagePath)) << "a file of the image folder is never deleted";
}

TEST_F(Selection, PreparedFileIsUsedInsteadOfTheFolderAndClosedByClose) {
    prepareFrom(content);
    qvtest::fs::remove(imagePath);  // the folder is not consulted at all
    const int fds = qvtest::openDescriptors();
    auto image = qv::selectAndVerify(bundle, qv::Context(), nas);
    ASSERT_TRUE(image) << image.error().message();
    ASSERT_EQ(prepared.size(), 1u);
    // The hook is given the record already chosen for the processor, so the choice comes before
    // the download.
    EXPECT_EQ(prepared[0], amd64);
    EXPECT_TRUE(image->temporary());
    EXPECT_EQ(qvtest::openDescriptors(), fds + 1);
    // Hashed from the very descriptor it is streamed from, from its first byte on.
    FakeRemote streaming;
    std::string sent;
    // A read error would turn into an empty string here and fail the comparison with content
    // below. The result of the load itself is discarded, since only the bytes sent matter.
    streaming.onStream([&](const qv::Context&, std::string_view, qv::Reader& in) {
        sent = qvtest::drain(in).value_or("");
        return qv::RunResult{};
    });
    (void)image->load(qv::Context(), connectedTo(streaming), "/volume1/docker/quorvia", nullptr);
    // The hook's descriptor arrived with its position at the end and was then read through for the
    // digest. The whole content can only arrive if the position is put back before the hashing and
    // again before the sending.
    EXPECT_EQ(sent, content);
    {
        // Moving hands the descriptor over. Closing the source must leave it open, and the end of
        // this block, where moved is destroyed, is what brings the count back down.
        qv::verifiedImage moved = std::move(*image);
        image->close();  // the moved-from image owns nothing
        EXPECT_EQ(qvtest::openDescriptors(), fds + 1);
    }
    EXPECT_EQ(qvtest::openDescriptors(), fds) << "the destructor closes";
    EXPECT_TRUE(downloads.entries().empty());
}

TEST_F(Selection, PreparedFileFailingTheChecksIsDeleted) {
    std::string changed = content;
    changed.back() ^= 0x40;
    // One pair per check: a byte too few fails on the size, a changed last byte at full size fails
    // on the digest.
    for (const auto& [data, message] : {std::pair{content.substr(0, content.size() - 1), kMissing},
                                        std::pair{changed, kChecksum}}) {
        prepareFrom(data);
        const int fds = qvtest::openDescriptors();
        auto image = qv::selectAndVerify(bundle, qv::Context(), nas);
        ASSERT_FALSE(image);
        EXPECT_EQ(image.error().message(), message);
        // The prepared file has no name, so closing its descriptor is what frees it. A descriptor
        // left open on the error path would keep the whole download on disk.
        EXPECT_EQ(qvtest::openDescriptors(), fds);
        EXPECT_TRUE(downloads.entries().empty());
    }
    // The correct file in the image folder is neither removed nor used as a substitute when the
    // prepared one is refused.
    EXPECT_TRUE(qvtest::fs::exists(imagePath));
}

TEST_F(Selection, PrepareErrorIsPassedOnUnchanged) {
    // The image folder still holds a correct file here. An error from the hook ends the selection
    // all the same, with no fallback to that file.
    bundle.prepare = [](const qv::Context&, const qv::imageRecord&) -> qv::Result<qv::uniqueFd> {
        return qv::fail(
            "Die Homepage liefert kein vollständiges Helper-Image. Bitte später "
            "erneut versuchen.");
    };
    auto image = qv::selectAndVerify(bundle, qv::Context(), nas);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().message(),
              "Die Homepage liefert kein vollständiges Helper-Image. Bitte später erneut "
              "versuchen.");
}

// A large sparse download: the context is cancelled as soon as hashing reads the file.
TEST_F(Selection, CancellingDuringHashingStopsWithTheContextError) {
    // 1 GiB, so that hashing lasts long enough to be interrupted. ftruncate only extends the
    // length, which leaves holes and takes almost no disk space.
    const std::int64_t size = std::int64_t{1} << 30;
    std::string big = downloads / "quorvia-helper-image-big.tar.gz";
    qv::uniqueFd file(::open(big.c_str(), O_CREAT | O_RDWR | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_GE(file.get(), 0);
    ASSERT_EQ(::ftruncate(file.get(), size), 0);
    // The recorded size is made equal to the file's. Otherwise the size check would refuse the
    // file before any hashing started.
    bundle.records[0].Bytes = size;
    bundle.records[0].SHA256 = std::string(64, '0');  // finishing would be the checksum message
    auto ctx = qv::Context::withCancel(qv::Context());
    // The watch is created by path and so has to come before the unlink. It stays attached to the
    // file itself, which lives on through the open descriptor.
    qvtest::Watch watch(big, IN_ACCESS);
    ::unlink(big.c_str());
    std::thread canceller([&] {
        // Sleeps until the first read of the file is reported, then cancels. The limit of 60000 ms
        // keeps the thread from waiting forever if no read ever happens.
        pollfd p{watch.fd(), POLLIN, 0};
        ::poll(&p, 1, 60000);
        ctx.cancel();
    });
    // Moves the descriptor out of file, so this hook can serve one call only.
    bundle.prepare = [&](const qv::Context&, const qv::imageRecord&) {
        return qv::Result<qv::uniqueFd>(std::move(file));
    };
    // At this point file is still open and counted. Its ownership passes to selectAndVerify, which
    // has to close it on failure, hence one less than now is expected.
    int fds = qvtest::openDescriptors() - 1;  // the prepared file's, handed over
    auto image = qv::selectAndVerify(bundle, ctx, nas);
    ctx.cancel();
    // Joined before the assertions: a failing ASSERT returns from the test, and destroying a
    // thread that is still joinable ends the whole program.
    canceller.join();
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().kind(), qv::ErrorKind::Cancelled) << image.error().message();
    EXPECT_EQ(qvtest::openDescriptors(), fds);
    EXPECT_FALSE(qvtest::fs::exists(big));
}

TEST(ContextReader, ChecksTheContextBeforeEveryRead) {
    std::string data(100000, 'x');
    qv::StringReader inner(data);
    auto ctx = qv::Context::withCancel(qv::Context());
    qv::contextReader r(ctx, inner);
    // One read takes at most 32768 of the 100000 bytes, so at least 67232 are left. The refused
    // second read therefore cannot be mistaken for the end of the data.
    std::vector<char> buf(32768);
    ASSERT_TRUE(r.read(buf));
    ctx.cancel();
    auto n = r.read(buf);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().kind(), qv::ErrorKind::Cancelled);
    // A deadline of "now" has passed by the time of the first read, so even a reader that has not
    // delivered anything yet refuses, and with a different kind than a cancelled one.
    auto deadline = qv::Context::withDeadline(qv::Context(), qv::Clock::now());
    qv::contextReader late(deadline, inner);
    auto m = late.read(buf);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind(), qv::ErrorKind::DeadlineExpired);
}

// Transfer and import against a scripted NAS.
class Load : public Selection {
  protected:
    // The order matters. The image has to be verified while the base fixture's handler still
    // answers uname; after the last registration below, "uname -m" would get Docker's answer.
    // clearCalls then drops that command, so tests count only what load sends.
    void SetUp() override {
        Selection::SetUp();
        inspect = qvtest::dockerAnswer(archive);
        auto image = qv::selectAndVerify(bundle, qv::Context(), nas);
        ASSERT_TRUE(image);
        verified.emplace(std::move(*image));
        nas.clearCalls();
        // Stands for the cat on the NAS: it reads to the end and passes a read error on as the
        // command's own error. received is set only after a complete read.
        nas.onStream([this](const qv::Context&, std::string_view, qv::Reader& in) {
            auto all = qvtest::drain(in);
            if (!all)
                return qv::RunResult{"", all.error()};
            received = *all;
            return answer("");
        });
        nas.first("", [this](const qv::Context&, std::string_view) { return answer(inspect); });
    }
    // Runs load against any remote, not just the fixture's. The local nas hides the member of that
    // name, and the empty first pointer means r is borrowed, not owned, so it may live on the
    // caller's stack.
    qv::Result<std::string> load(qv::remote& r) {
        const qv::connectedNas nas{qv::RemotePtr(qv::RemotePtr(), &r), qv::nasPlatform::ugreen,
                                   qv::dockerCli("/usr/bin/docker")};
        return verified->load(
            qv::Context(), nas, root,
            [this](qv::step s, const qv::sentence& detail) { stages.emplace_back(s, detail); });
    }

    std::optional<qv::verifiedImage> verified;
    // The apostrophe is there to exercise the shell quoting: inside single quotes it has to become
    // '"'"' in every command that contains the path.
    std::string root = "/volume1/docker/it's";
    std::string received;
    std::string inspect;  // Docker's answer to the confirmation
    std::vector<std::pair<qv::step, qv::sentence>> stages;
    // The confirmation as the NAS is asked for it.
    std::string confirmation() const {
        // Asks by image ID first and by name only if that fails. The braces keep the || to the two
        // inspect calls; without them a failing info would also lead to the inspect by name.
        return "'/usr/bin/docker' 'info' '--format' '{{json .DriverStatus}}' && { "
               "'/usr/bin/docker' 'image' 'inspect' '--format' '{{json .}}' '" +
               archive.imageID +
               "' 2>/dev/null || '/usr/bin/docker' 'image' 'inspect' '--format' '{{json .}}' "
               "'quorvia-helper:test' 2>/dev/null; }";
    }
};

// A first transfer is three commands in this order: stream the file, check and load it in one
// script, ask Docker for the image.
TEST_F(Load, StreamsTheFileAndRunsTheImportScriptByteForByte) {
    auto loaded = load(nas);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(*loaded, archive.imageID);
    ASSERT_EQ(nas.commands().size(), 3u);
    // umask 077 takes all access from group and others before the shell creates the file.
    EXPECT_EQ(nas.commands()[0],
              R"(umask 077; cat > '/volume1/docker/it'"'"'s/helper-image.tar.gz')");
    // sha256sum prints the digest, spaces and the path; the %% expansion cuts from the first space
    // on, so a path with spaces would do no harm. A different digest ends the script with 21
    // before Docker is called, and the load's output and errors both go to installation.log.
    EXPECT_EQ(nas.commands()[1],
              R"(set -e; actual=$(sha256sum '/volume1/docker/it'"'"'s/helper-image.tar.gz'); )"
              R"(actual=${actual%% *}; [ "$actual" = ')" +
                  amd64.SHA256 +
                  R"(' ] || exit 21; '/usr/bin/docker' 'load' '--input' )"
                  R"('/volume1/docker/it'"'"'s/helper-image.tar.gz' > )"
                  R"('/volume1/docker/it'"'"'s/installation.log' 2>&1)");
    EXPECT_EQ(nas.commands()[2], confirmation());
    EXPECT_EQ(received, content);
    ASSERT_GE(stages.size(), 3u);
    for (const auto& s : stages)
        EXPECT_EQ(s.first, qv::step::install);
    EXPECT_EQ(stages.front().second.Template, qv::kTransferProgressTemplate);
    // Progress is first reported after a piece has been read, not at zero. 16 fits a first piece
    // of 32768 bytes out of about 200 kB, which is 16.4 cut to a whole number.
    EXPECT_EQ(stages.front().second.number("percent"), 16);
    // The last but one report has to be the full transfer, sent before the import sentence that
    // closes the list.
    EXPECT_EQ(stages[stages.size() - 2].second,
              qv::transferProgress(std::ssize(content), std::ssize(content)));
    EXPECT_EQ(stages.back().second, qv::sentence(qv::kImportDetail));
}

// Another program that may write to the image file changes a byte after the check, while the
// file streams (as through a shared mapping, with no time stamp moving): what was sent is not
// the checked image, so nothing is imported. A continued transfer counts the kept start too.
TEST_F(Load, ImageChangedWhileItStreamsIsTheChecksumMessage) {
    for (const bool continued : {false, true}) {
        SCOPED_TRACE(continued ? "continued after half of the file" : "first transfer");
        // Each round starts from the right bytes again, because the previous one leaves the
        // changed file behind.
        qvtest::writeFile(imagePath, content);
        nas.clearCalls();
        nas.onStream([this](const qv::Context&, std::string_view, qv::Reader& in) {
            // Reading a little first makes sure the transfer is under way before the file changes.
            char first[1024];
            auto n = in.read(first);
            if (!n)
                return qv::RunResult{"", n.error()};
            std::string changed = content;
            // Position 180000 lies far behind the 1024 bytes just read and also behind 100000,
            // where the continued transfer starts. In both rounds the changed byte is therefore
            // still to be sent.
            changed[180000] = static_cast<char>(changed[180000] ^ 1);
            qvtest::writeFile(imagePath, changed);
            auto rest = qvtest::drain(in);
            if (!rest)
                return qv::RunResult{"", rest.error()};
            return answer("");
        });
        nas.first("", [this](const qv::Context&, const std::string& command) {
            // The NAS claims to hold the first 100000 bytes, and the digest answered for "head -c"
            // is that of the right bytes. The kept start is accepted and only the rest is
            // streamed.
            if (command == qv::fileCli::soleRootFileSize(root + "/helper-image.tar.gz"))
                return answer("100000\n");
            if (command.starts_with("head -c "))
                return answer(qv::sha256Hex(content.substr(0, 100000)) + "  -\n");
            if (command.starts_with(fakeDocker().storageStatus()))
                return qv::RunResult{"Error: No such image",
                                     qv::Error::exitStatus(1, "exit status 1")};
            return answer(inspect);
        });
        const auto st = verified->load(qv::Context(), connectedTo(nas), root, nullptr, continued);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(),
                  "Die Prüfsumme des Helper-Images stimmt nicht. Bitte das vollständige "
                  "Installer-Paket erneut herunterladen.");
        // The import script quotes every Docker argument, so the quoted word marks it wherever it
        // stands in a command.
        for (const auto& c : nas.commands())
            EXPECT_EQ(c.find("'load'"), std::string::npos) << "nothing is imported: " << c;
    }
}

// Which store answers decides the reference the container starts by; what the answer says of
// the image decides whether it is confirmed at all (the refusals are rows of image_identity's
// own tests).
TEST_F(Load, TheConfirmedReferenceIsDockersOwnId) {
    // The ID the simulated containerd store reports. It differs from archive.imageID, so a success
    // under it shows that Docker's own ID is returned and not the record's.
    const std::string managed = "sha256:" + std::string(64, '7');
    struct Case {
        const char* what;
        std::string answer;
        std::string reference;  // empty: not confirmed
    } cases[] = {
        {"classic store, by the configuration's digest", qvtest::dockerAnswer(archive),
         archive.imageID},
        {"containerd store, by the manifest's digest", qvtest::dockerAnswer(archive, true),
         managed},
        {"classic store under another ID", qvtest::dockerAnswer(archive, false, managed), ""},
        {"nothing found", "[]\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The handler reads inspect on each call, so replacing it is enough for the next load. The
        // same verified image serves every row, as each load sends the file from its beginning.
        inspect = c.answer;
        auto loaded = load(nas);
        if (!c.reference.empty()) {
            ASSERT_TRUE(loaded) << loaded.error().message();
            EXPECT_EQ(*loaded, c.reference);
        } else {
            ASSERT_FALSE(loaded);
            EXPECT_EQ(loaded.error().message(), kNotConfirmed);
        }
    }
}

// Docker took the file, but the confirmation could not be had: that is not an import failure.
TEST_F(Load, ALoadThatSucceededButIsNotConfirmedSaysSo) {
    // This more specific handler catches only the confirmation. The import script still gets the
    // fixture's successful answer, so the failure falls after the load.
    nas.first(fakeDocker().storageStatus(), [](const qv::Context&, std::string_view) {
        return qv::RunResult{"", qv::Error::exitStatus(1, "exit status 1")};
    });
    auto loaded = load(nas);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), kNotConfirmed);
}

TEST_F(Load, FailuresGiveTheirFixedMessages) {
    const std::string transfer =
        "Das Helper-Image konnte nicht vollständig übertragen werden. Bitte SSH und freien "
        "NAS-Speicher prüfen; die Dateien bleiben erhalten.";
    const std::string import =
        "Das fertige Image konnte nicht importiert werden. Bitte SSH und freien NAS-Speicher "
        "prüfen. Details stehen in installation.log; ein Build wird nicht gestartet.";
    // The first plain command after the stream is the import script, so it gets this status. 21 is
    // the script's own code for a wrong digest, and it leads to the same text as any other import
    // failure.
    nas.first("", [](const qv::Context&, std::string_view) {
        return qv::RunResult{"", qv::Error::exitStatus(21, "exit status 21")};
    });
    auto st = load(nas);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), import);

    nas.clearCalls();
    // Fails without reading any input, as when the disk is full at once.
    nas.onStream([](const qv::Context&, std::string_view, qv::Reader&) {
        return qv::RunResult{"", qv::Error::exitStatus(1, "cat: write error: No space left")};
    });
    st = load(nas);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), transfer);
    EXPECT_EQ(nas.commands().size(), 1u) << "nothing is imported after a failed transfer";

    // Offers Run and Close but no streaming. The load has to notice that before it sends a
    // command, which is why Run reports a failure if it is reached.
    class PlainRemote : public qv::remote {
      public:
        qv::RunResult Run(const qv::Context&, std::string_view, std::string_view) override {
            ADD_FAILURE() << "no command may run";
            return {};
        }
        void Close() override {}
    } plain;
    st = load(plain);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "Dieser Installationszugang unterstützt keine Image-Übertragung.");
}

TEST_F(Load, CancellingDuringTheTransferStopsAtTheNextRead) {
    auto ctx = qv::Context::withCancel(qv::Context());
    std::size_t reads = 0;
    nas.onStream([&](const qv::Context&, std::string_view, qv::Reader& in) {
        std::vector<char> buf(32768);
        for (;;) {
            auto n = in.read(buf);
            if (!n)
                return qv::RunResult{"", n.error()};
            if (*n == 0)
                return answer("");
            // Cancels after the second successful read, when at most 65536 of about 200000 bytes
            // are gone. The third read must return the error; it is not counted, so reads stays at
            // 2.
            if (++reads == 2)
                ctx.cancel();
        }
    });
    auto st = verified->load(ctx, connectedTo(nas), root, nullptr);
    ASSERT_FALSE(st);
    EXPECT_EQ(reads, 2u);
    // Only the streaming command was recorded: neither the import nor the confirmation follows a
    // cancelled transfer.
    EXPECT_EQ(nas.commands().size(), 1u);
}

// A continued installation against a scripted NAS: what Docker holds and what the file on the
// NAS already has decide what is sent.
class Resume : public Load {
  protected:
    void SetUp() override {
        Load::SetUp();
        // One handler plays the NAS and Docker together. Docker does not know the image until the
        // import script has run, which sets held; this way the first look fails and the
        // confirmation after the load succeeds. Streaming is still answered by the handler from
        // Load.
        nas.first("", [this](const qv::Context&, const std::string& command) {
            if (command.starts_with("set -e; actual=$(sha256sum "))
                held = true;  // loaded now
            if (command.starts_with(fakeDocker().storageStatus())) {
                return held ? answer(inspect)
                            : qv::RunResult{"Error: No such image",
                                            qv::Error::exitStatus(1, "exit status 1")};
            }
            if (command == qv::fileCli::soleRootFileSize(root + "/helper-image.tar.gz"))
                return sizeProbe;
            // The digest covers all bytes kept on the NAS, which is right because the command asks
            // for exactly as many as the size probe reported.
            if (command.starts_with("head -c "))
                return answer(qv::sha256Hex(onNas) + "  -\n");
            return answer(inspect);
        });
    }
    qv::Result<std::string> resume() {
        return verified->load(
            qv::Context(), connectedTo(nas), root,
            [this](qv::step s, const qv::sentence& detail) { stages.emplace_back(s, detail); },
            true);
    }
    // The NAS keeps these bytes and tells their size.
    void keep(const std::string& data) {
        // Sets the bytes and the reported size together. A test that wants them to disagree
        // overwrites sizeProbe afterwards.
        onNas = data;
        sizeProbe = answer(std::to_string(data.size()) + "\n");
    }

    bool held = false;
    // Empty output with success means there is no file that could be continued, which is different
    // from a probe that failed.
    qv::RunResult sizeProbe = answer("");
    std::string onNas;
    const std::string target = R"('/volume1/docker/it'"'"'s/helper-image.tar.gz')";
};

TEST_F(Resume, WhatIsSentFollowsWhatTheNasHas) {
    // The old entry is removed first, so cat creates a new file and does not write through a link
    // that has the name.
    const std::string fresh = "umask 077; rm -f " + target + " && cat > " + target;
    // The file type is tested again right before appending. Since -f follows symbolic links, a
    // link to a regular file passes it and needs the separate -L test.
    const std::string append =
        "umask 077; [ -f " + target + " ] && [ ! -L " + target + " ] && cat >> " + target;
    // Half the size with one wrong byte near the start: the size looks like something to continue,
    // and only the digest of the start shows that it is not.
    std::string damaged = content.substr(0, content.size() / 2);
    damaged[10] = static_cast<char>(damaged[10] ^ 1);
    std::string wrongWhole = content;
    wrongWhole.back() = static_cast<char>(wrongWhole.back() ^ 1);
    const std::int64_t fromStart = 16;  // percent of the first report
    // For the right start of 100000 bytes the first report is 66 percent: the kept bytes count as
    // done, and 132768 of about 200 kB is 66.4. With the complete right file nothing is streamed,
    // yet 100 percent is still reported.
    struct Case {
        std::string name;
        std::string kept;           // the bytes on the NAS
        std::string sizeLine;       // what the NAS says of their size; empty: what keep() says
        std::string command;        // the streamed command; empty: nothing is streamed
        std::size_t from;           // the first byte sent
        std::int64_t firstPercent;  // of the first transfer report
    } cases[] = {
        {"complete and right", content, "", "", content.size(), 100},
        {"complete, digest wrong", wrongWhole, "", fresh, 0, fromStart},
        {"half, right start", content.substr(0, 100000), "", append, 100000, 66},
        {"half, damaged start", damaged, "", fresh, 0, fromStart},
        {"empty", "", "", fresh, 0, fromStart},
        {"no file the NAS lets continue", content.substr(0, 100000), "\n", fresh, 0, fromStart},
        {"unreadable answer", content.substr(0, 100000), "12x\n", fresh, 0, fromStart},
        {"more than the image", content + "x", "", fresh, 0, fromStart},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        held = false;
        nas.clearCalls();
        stages.clear();
        received.clear();
        keep(c.kept);
        if (!c.sizeLine.empty())
            sizeProbe = answer(c.sizeLine);
        // A digest is requested only for a size from 1 up to the image's own. An empty file, a
        // longer one or an unreadable size goes straight to a fresh transfer.
        const bool hashed =
            c.sizeLine.empty() && !c.kept.empty() && c.kept.size() <= content.size();
        ASSERT_TRUE(resume());
        const auto commands = nas.commands();
        // The fixed four are the first look at Docker, the size probe, the import script and the
        // confirmation. A right half adds the digest and the append and so makes six; an empty
        // file adds only the fresh transfer and makes five.
        ASSERT_EQ(commands.size(), 4u + (hashed ? 1 : 0) + (c.command.empty() ? 0 : 1));
        EXPECT_EQ(commands[0], confirmation());
        // Splits the line of ls -ldn into fields and prints the size, the fifth, only if the file
        // has one link and belongs to user 0. set -f keeps the unquoted output from being expanded
        // as a pattern, and the final true turns "no such file" into empty output instead of an
        // error.
        EXPECT_EQ(commands[1],
                  "set -f; t=" + target +
                      "; { if [ -f \"$t\" ] && [ ! -L \"$t\" ]; then set -- $(ls -ldn \"$t\") && "
                      "[ \"$2\" = 1 ] && [ \"$3\" = 0 ] && printf '%s\\n' \"$5\"; fi; } "
                      "2>/dev/null; true");
        std::size_t next = 2;
        if (hashed) {
            EXPECT_EQ(commands[next++],
                      "head -c '" + std::to_string(c.kept.size()) + "' " + target + " | sha256sum");
        }
        if (!c.command.empty()) {
            EXPECT_EQ(commands[next++], c.command);
            // Only the missing part is sent, so kept bytes plus received bytes make up the image
            // without a gap or an overlap.
            EXPECT_EQ(received, content.substr(c.from));
        }
        EXPECT_TRUE(
            commands[commands.size() - 2].starts_with("set -e; actual=$(sha256sum " + target + ")"))
            << "the NAS checks the whole file before the import";
        EXPECT_EQ(commands.back(), confirmation());
        ASSERT_GE(stages.size(), 2u);
        EXPECT_EQ(stages.front().second.Template, qv::kTransferProgressTemplate);
        EXPECT_EQ(stages.front().second.number("percent"), c.firstPercent);
        EXPECT_EQ(stages[stages.size() - 2].second,
                  qv::transferProgress(std::ssize(content), std::ssize(content)));
    }
}

TEST_F(Resume, AnImageDockerHoldsIsNeitherSentNorLoaded) {
    // Docker knows the image from the start, so the first look already confirms it and is the only
    // command of the call.
    held = true;
    for (const bool containerd : {false, true}) {
        SCOPED_TRACE(containerd ? "containerd store" : "classic store");
        nas.clearCalls();
        inspect = qvtest::dockerAnswer(archive, containerd);
        auto st = resume();
        ASSERT_TRUE(st) << st.error().message();
        EXPECT_EQ(*st, containerd ? "sha256:" + std::string(64, '7') : archive.imageID);
        EXPECT_EQ(nas.commands().size(), 1u);
        EXPECT_TRUE(received.empty());
    }

    // Other layers under the name are no reason to skip the transfer and the load.
    qvtest::dockerArchive other = archive;
    // Only a layer digest differs, and the answer is in the containerd form. The image therefore
    // has to be judged by its layers and not by its name alone.
    other.config["rootfs"]["diff_ids"][0] = "sha256:" + std::string(64, '1');
    inspect = qvtest::dockerAnswer(other, true);
    nas.clearCalls();
    // The complete file is already on the NAS, so nothing is streamed. inspect still describes the
    // other layers after the load, which is why the last confirmation fails too.
    keep(content);
    auto st = resume();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), kNotConfirmed);
    EXPECT_EQ(nas.commands().size(), 5u)
        << "probe, hash, import and the confirmation follow the first look";
}

TEST_F(Resume, FailuresGiveTheTransferText) {
    const std::string transfer =
        "Das Helper-Image konnte nicht vollständig übertragen werden. Bitte SSH und freien "
        "NAS-Speicher prüfen; die Dateien bleiben erhalten.";
    // A failed probe is not the same as an empty answer: the empty one starts a fresh transfer,
    // this one ends the call after the first look and the probe.
    sizeProbe = lost();
    auto st = resume();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), transfer);
    EXPECT_EQ(nas.commands().size(), 2u) << "nothing is sent when the NAS could not be asked";

    nas.clearCalls();
    keep(content.substr(0, 50000));
    nas.onStream([](const qv::Context&, std::string_view, qv::Reader&) {
        return qv::RunResult{"", qv::Error::exitStatus(1, "cat: write error: No space left")};
    });
    st = resume();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), transfer);
    // The first look, the size probe, the digest of the 50000 kept bytes and the failed append.
    EXPECT_EQ(nas.commands().size(), 4u) << "nothing is imported after a failed transfer";
}

// A fresh run of the assistant (no identity read from a local file yet) against a NAS that may
// hold the image's complete file in the unfinished install root, or the image in Docker. The
// NAS's own tar reads the file's entries: this machine's tar stands in for it. Each case makes
// an archive of its own, so that no identity remembered by another case helps.
class HeldOnNas : public testing::Test {
  public:  // the table rows of a case prepare through these
    void SetUp() override {
        nas.first("", [this](const qv::Context&, const std::string& command) {
            if (command.starts_with("tar -xzOf ")) {
                ++entriesRead;
                // The command is run for real on the file that holdFile wrote, so its quoting,
                // paths and pipes are exercised and not just compared as text.
                auto [status, out] = qvtest::runLocally(qvtest::localShells()[0], command);
                return status == 0 ? answer(out)
                                   : qv::RunResult{out, qv::Error::exitStatus(status, "exit")};
            }
            if (command ==
                qv::fileCli::soleRootFileSize(root.path().string() + "/helper-image.tar.gz"))
                return answer(onNas.empty() ? "" : std::to_string(onNas.size()) + "\n");
            if (command.starts_with("head -c "))
                return answer(qv::sha256Hex(onNas) + "  -\n");
            // Only notes that the import was requested. From then on the branch below answers with
            // inspect, even if dockerHolds is false.
            if (command.starts_with("set -e; actual=$(sha256sum ")) {
                loaded = true;
                return answer("");
            }
            if (command.starts_with(fakeDocker().storageStatus())) {
                if (!dockerHolds && !loaded)
                    return qv::RunResult{"[]\n", qv::Error::exitStatus(1, "exit status 1")};
                return answer(inspect);
            }
            // A command nobody planned for gets an error that names it, so it cannot pass as a
            // success.
            return qv::RunResult{"", qv::Error("unexpected: " + command)};
        });
    }
    // An archive of its own for the case, and the record that names it.
    qvtest::dockerArchive make(const std::string& name, qvtest::archiveShape shape = {}) {
        // Putting the name into the layer data gives each case different bytes and thus a
        // different digest and image ID.
        shape.layerData = {"held on the NAS: " + name};
        auto a = qvtest::makeDockerArchive(shape);
        // Every call replaces the fixture's record, so after two calls it describes the second
        // archive. The architecture is "amd64" whatever the shape says.
        record = {"amd64", "helper-linux-amd64.tar.gz", qv::sha256Hex(a.bytes),
                  static_cast<std::int64_t>(a.bytes.size()), a.imageID};
        return a;
    }
    // The NAS's complete file in the install root.
    void holdFile(const std::string& bytes) {
        // Kept twice: in memory for the size and digest answers, and on disk for the tar command
        // that is really run.
        onNas = bytes;
        qvtest::writeFile(root / "helper-image.tar.gz", bytes);
    }
    // Only asks what is there: the file, the image in Docker, or nothing. importHeld is the
    // separate step that loads the file.
    qv::nasImageCopy held(bool unfinished = true) {
        return qv::verifiedImage::heldOnNas(qv::Context(), connectedTo(nas), record,
                                            root.path().string(), unfinished);
    }
    bool anyCommand(std::string_view start) const {
        for (const auto& c : nas.commands())
            if (c.starts_with(start))
                return true;
        return false;
    }

    ScratchDir root;
    FakeRemote nas;
    qv::imageRecord record;
    std::string onNas;
    std::string inspect;
    bool dockerHolds = false, loaded = false;
    int entriesRead = 0;
};

// The gap of a fresh assistant: the NAS's complete right file is imported as it is, and Docker
// is shown the facts read from it, on either store.
TEST_F(HeldOnNas, TheNasFileGivesTheIdentityAndIsImportedWithoutADownload) {
    for (const bool containerd : {false, true}) {
        SCOPED_TRACE(containerd ? "containerd store" : "classic store");
        const auto a = make(containerd ? "import, containerd" : "import, classic");
        holdFile(a.bytes);
        inspect = qvtest::dockerAnswer(a, containerd);
        // The import of the previous round set this flag. Left standing, Docker would seem to hold
        // the image before it was loaded.
        loaded = false;
        nas.clearCalls();
        const auto copy = held();
        EXPECT_EQ(copy.held, qv::nasImageCopy::what::file);
        EXPECT_EQ(entriesRead, 2) << "manifest.json and the configuration it names";
        // Set back before the import, not after it. The second round again expects exactly 2, so
        // importHeld must not read the entries itself: it works with the identity that held() has
        // just read.
        entriesRead = 0;
        auto ref = qv::verifiedImage::importHeld(qv::Context(), connectedTo(nas), record,
                                                 root.path().string(), nullptr);
        ASSERT_TRUE(ref) << ref.error().message();
        EXPECT_EQ(*ref, containerd ? "sha256:" + std::string(64, '7') : a.imageID);
        EXPECT_TRUE(anyCommand("set -e; actual=$(sha256sum ")) << "the NAS checks it once more";
        // Both forms of the transfer, the fresh one and the append, begin with umask 077, so this
        // rules out either.
        EXPECT_FALSE(anyCommand("umask 077")) << "nothing is sent";
    }
}

TEST_F(HeldOnNas, DockerHoldingTheImageIsConfirmedWithTheNasFilesFacts) {
    const auto a = make("docker holds it, containerd");
    holdFile(a.bytes);
    dockerHolds = true;
    inspect = qvtest::dockerAnswer(a, true);
    const auto copy = held();
    // Both the file and Docker's copy are there, and Docker's is the one reported. The file is
    // still needed, because its facts are what the containerd answer is compared with.
    EXPECT_EQ(copy.held, qv::nasImageCopy::what::docker);
    EXPECT_EQ(copy.reference, "sha256:" + std::string(64, '7'));
    EXPECT_FALSE(anyCommand("set -e; actual=$(sha256sum ")) << "nothing is loaded";
}

// A file that is not the record's image, or whose entries cannot be read within bounds, gives
// no identity: nothing is held, so the image is downloaded. Docker's containerd store holds the
// record's image meanwhile, which only the archive's facts could confirm.
TEST_F(HeldOnNas, ANasFileThatDoesNotDescribeTheRecordIsNotUsed) {
    // The expected count tells how far the reading gets: 0 if the digest already differs, 1 if
    // manifest.json cannot be read or is too large, 2 if the configuration was read as well and
    // then did not fit.
    struct Case {
        std::string what;
        std::function<std::string(HeldOnNas&)> prepare;  // gives the NAS's file; sets the record
        int entriesRead;
    } cases[] = {
        {"configuration not the record's ImageID",
         [](HeldOnNas& t) {
             const auto wanted = t.make("wanted");
             const auto other = t.make("another image");
             t.inspect = qvtest::dockerAnswer(wanted, true);
             // make has left the record describing the other archive, so size and digest fit the
             // file. Only the ImageID is set to the wanted image, and the mismatch shows up once
             // the configuration is read.
             t.record.ImageID = wanted.imageID;  // the file's digest is the record's
             return other.bytes;
         },
         2},
        {"an arm64 image under an amd64 record",
         [](HeldOnNas& t) {
             // The record says amd64 as always with make, while the configuration inside the
             // archive says arm64.
             const auto a = t.make("arm64", {.architecture = "arm64"});
             t.inspect = qvtest::dockerAnswer(a, true);
             return a.bytes;
         },
         2},
        {"manifest.json larger than 1 MiB",
         [](HeldOnNas& t) {
             // The tag alone has 1048576 characters, exactly 1 MiB, so the JSON around it takes
             // manifest.json over the limit.
             const auto a = t.make("long manifest", {.tags = {std::string(1 << 20, 'q')}});
             t.inspect = qvtest::dockerAnswer(a, true);
             return a.bytes;
         },
         1},
        {"not gzip'd: the NAS's tar cannot read it as such",
         [](HeldOnNas& t) {
             // The record is computed from the plain tar, so the digest is right and the attempt
             // to unpack with -z is what fails.
             const auto a = t.make("plain tar", {.gzip = false});
             t.inspect = qvtest::dockerAnswer(a, true);
             return a.bytes;
         },
         1},
        {"the file's digest is not the record's",
         [](HeldOnNas& t) {
             const auto a = t.make("changed on the NAS");
             t.inspect = qvtest::dockerAnswer(a, true);
             std::string changed = a.bytes;
             // Same size, one bit changed: the NAS's digest no longer equals the record's, and no
             // entry is read at all.
             changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 1);
             return changed;
         },
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dockerHolds = true;
        entriesRead = 0;
        // The row's function also sets record and inspect on this fixture, so it has to run before
        // held().
        holdFile(c.prepare(*this));
        nas.clearCalls();
        const auto copy = held();
        EXPECT_EQ(copy.held, qv::nasImageCopy::what::none);
        EXPECT_EQ(entriesRead, c.entriesRead);
        auto ref = qv::verifiedImage::importHeld(qv::Context(), connectedTo(nas), record,
                                                 root.path().string(), nullptr);
        EXPECT_FALSE(ref) << "no identity, no import";
    }
}

// Without a file: the classic store's ID is the configuration's digest and confirms the image
// alone; everything else is downloaded.
TEST_F(HeldOnNas, WithoutAFileOnlyTheClassicStoresIdConfirms) {
    // holdFile is not called, so the NAS reports no file in the install root. The two copies below
    // keep the imageID and differ in their configuration only.
    const auto a = make("in docker only");
    auto windows = a;
    windows.config["os"] = "windows";
    auto arm = a;
    arm.config["architecture"] = "arm64";
    // A confirmation needs the whole answer to fit: the record's ID, the right system and
    // architecture, and nothing after the expected lines. The last two rows take a right answer
    // and add a line to it or cut it after 60 characters.
    struct Case {
        std::string what;
        std::string answer;
        bool confirmed;
    } cases[] = {
        {"classic store, the record's ImageID", qvtest::dockerAnswer(a), true},
        {"containerd store: the archive's facts are needed", qvtest::dockerAnswer(a, true), false},
        {"classic store, another ID",
         qvtest::dockerAnswer(a, false, "sha256:" + std::string(64, '7')), false},
        {"another OS", qvtest::dockerAnswer(windows), false},
        {"another architecture", qvtest::dockerAnswer(arm), false},
        {"an extra line", qvtest::dockerAnswer(a) + "{}\n", false},
        {"nothing but the status", qvtest::dockerAnswer(a).substr(0, 60) + "\n", false},
    };
    dockerHolds = true;
    // With true, the install root is looked at first and found to have no file; with false there
    // is no unfinished root to look in. The outcome must be the same.
    for (const bool unfinished : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what + (unfinished ? ", unfinished root without the file" : ""));
            inspect = c.answer;
            nas.clearCalls();
            const auto copy = held(unfinished);
            EXPECT_EQ(copy.held,
                      c.confirmed ? qv::nasImageCopy::what::docker : qv::nasImageCopy::what::none);
            EXPECT_EQ(copy.reference, c.confirmed ? a.imageID : "");
            // Only the ID is asked for here. The fallback to the image's name is absent, since an
            // image found by name would need the archive's facts to be confirmed.
            EXPECT_EQ(nas.commands().back(),
                      "'/usr/bin/docker' 'info' '--format' '{{json .DriverStatus}}' && "
                      "'/usr/bin/docker' 'image' 'inspect' '--format' '{{json .}}' '" +
                          a.imageID + "' 2>/dev/null");
            EXPECT_EQ(entriesRead, 0);
        }
    }
    // The answer prepared here would confirm the image, but the command now fails, so it must not
    // be taken into account.
    dockerHolds = false;
    inspect = qvtest::dockerAnswer(a);
    EXPECT_EQ(held(false).held, qv::nasImageCopy::what::none) << "Docker answers No such image";
}

}  // namespace
