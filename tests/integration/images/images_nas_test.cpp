// The image selection, transfer and import against the simulated NAS over real SSH, with the
// docker stand-in loading the archive the release tooling built.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/hex.hpp"
#include "core/settings.hpp"
#include "core/shell.hpp"
#include "images/verified_image.hpp"
#include "nas/dial.hpp"
#include "nas/docker/standin.hpp"
#include "nas/simnas.hpp"
#include "support/counting_remote.hpp"
#include "support/docker_archive.hpp"
#include "support/layer_image.hpp"
#include "support/sign_in.hpp"

using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

// Handed straight to the image load as the docker client to call, so these tests do not go through
// the discovery that would otherwise find it.
const std::string kDocker = "/usr/local/bin/docker";
// The three German texts are compared whole with the error a load returns. They tell apart a
// transfer that broke off, an import that failed and an image that was not confirmed, so new
// wording in the product must be repeated here.
const std::string kTransferFailed =
    "Das Helper-Image konnte nicht vollständig übertragen werden. Bitte SSH und freien "
    "NAS-Speicher prüfen; die Dateien bleiben erhalten.";
const std::string kImportFailed =
    "Das fertige Image konnte nicht importiert werden. Bitte SSH und freien NAS-Speicher prüfen. "
    "Details stehen in installation.log; ein Build wird nicht gestartet.";
const std::string kNotConfirmed =
    "Docker hat das erwartete Helper-Image nicht bestätigt. Der Container wurde nicht gestartet.";

// Reads in binary mode, so digests and sizes match the bytes on disk. A file that cannot be opened
// gives an empty string, not an error.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Drops the exit status, so a failed command shows only in its text. Where success itself matters,
// the tests use simnas::exec and look at the status.
std::string onNas(const std::string& command) {
    return simnas::exec(command).output;
}

// Image ID of a Docker image archive: asked from the release tooling, which reads its config.
std::string imageIdOf(const std::string& archive) {
    // The tools folder and the archive arrive as argv[1] and argv[2], so neither path has to be
    // escaped inside the Python text. The variable in front keeps Python from writing bytecode
    // files into the source tree.
    auto r = simnas::runLocal(
        "PYTHONDONTWRITEBYTECODE=1 python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); import "
        "release; "
        "print(release.image_id_of(sys.argv[2]))' " +
        qv::shellQuote(std::string(QV_SOURCE_DIR) + "/tools") + " " + qv::shellQuote(archive));
    if (r.status != 0)
        throw std::runtime_error("image ID: " + r.output);
    // Cuts off the line end that print adds; without one, find gives npos and the whole output is
    // returned.
    return r.output.substr(0, r.output.find('\n'));
}

// Digest and size are measured from the file, while architecture and image ID are taken as the
// caller states them. That lets a test describe an intact archive under the wrong architecture.
// Only the bare file name is stored, so the bundle's root must be the folder that holds the file.
qv::imageRecord recordFor(const std::string& path, const std::string& arch, std::string id) {
    std::string data = slurp(path);
    return {arch, fs::path(path).filename(), qv::sha256Hex(data),
            static_cast<std::int64_t>(data.size()), std::move(id)};
}

class ImagesOnNas : public testing::Test {
  protected:
    // Runs once per test suite, derived suites included, so each gets its own scratch folder and
    // removes it before the next one starts.
    static void SetUpTestSuite() {
        simnas::up();
        // A writable array, because mkdtemp replaces the X characters in place; a string literal
        // must not be modified.
        char dir[] = "/tmp/qv-images-nas-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        scratch_ = dir;
    }
    static void TearDownTestSuite() {
        // With an error code passed in, a failed cleanup does not throw.
        std::error_code ec;
        fs::remove_all(scratch_, ec);
    }

    void SetUp() override {
        // The reset comes first, since the docker settings after it would otherwise not be certain
        // to hold. The processor is set to x86_64 to go with the records that tests below label
        // amd64.
        simnas::reset();
        simnas::docker({"install"});
        simnas::docker({"processor", "x86_64"});
        const fs::path bin = QV_BINARY_DIR;
        // The record comes from the manifest of the release build, not from constants, so a
        // rebuilt image needs no change here. A missing key or an empty image list throws and
        // fails the test.
        auto manifest = nlohmann::json::parse(slurp(bin / "release" / "image-manifest.json"));
        const auto& r = manifest.at("images").at(0);
        bundle_.root = (bin / "helper-images").string();
        bundle_.records = {
            {r.at("architecture"), r.at("file"), r.at("sha256"), r.at("bytes"), r.at("imageID")}};

        const qv::connectionInput in = simnas::signIn();
        auto dialed = qv::dialNAS(ctx_, in, scratch_ + "/known_hosts");
        // When signing in fails, this ends SetUp with nas_ still null, and googletest skips the
        // test body but still runs TearDown.
        ASSERT_TRUE(dialed) << dialed.error().message();
        nas_ = *dialed;
        // Last in the setup, so that dockerCalls lists only what the test itself caused.
        simnas::docker({"clear-calls"});
    }
    void TearDown() override {
        // Runs after every test, though only the full-disk test mounts anything, so the mount goes
        // even when that test stops at a failed assertion. The closing true covers the usual case
        // of nothing being mounted.
        if (nas_)
            nas_->Close();
        (void)simnas::exec("umount -l /volume1/small 2>/dev/null; true");
    }

    // The install root as the run leaves it before the import: owner-only, already there.
    void makeRoot(const std::string& root) {
        // The umask makes a newly created root mode 700. An existing folder keeps its mode, and
        // mkdir -p still succeeds.
        ASSERT_EQ(simnas::exec("umask 077; mkdir -p " + qv::shellQuote(root)).status, 0);
    }

    qv::Result<std::string> load(qv::remote& nas, qv::verifiedImage& image, const std::string& root,
                                 bool resume = false) {
        // The pointer is built with an empty owner, so it refers to nas without ever deleting it.
        // This allows a wrapper on the caller's stack to be passed, which must outlive the call.
        const qv::connectedNas connected{qv::RemotePtr(qv::RemotePtr(), &nas),
                                         qv::nasPlatform::ugreen, qv::dockerCli(kDocker)};
        // Progress is appended, so a second load in the same test adds to the first one's entries
        // unless stages_ is cleared between them.
        return image.load(
            ctx_, connected, root,
            [this](qv::step s, const qv::sentence& detail) { stages_.emplace_back(s, detail); },
            resume);
    }

    // One entry per recorded call, oldest first, in the form qv::commandArgs produces; tests can
    // therefore compare whole calls and their order.
    std::vector<std::string> dockerCalls() {
        std::vector<std::string> out;
        std::istringstream in(simnas::docker({"calls"}));
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }

    // The 300 seconds start when the fixture object is built, which happens anew for each test, so
    // signing in counts against them too.
    qv::Context ctx_ = qv::Context::withTimeout(qv::Context(), 300s);
    qv::RemotePtr nas_;
    qv::imageBundle bundle_;
    std::vector<std::pair<qv::step, qv::sentence>> stages_;
    static inline std::string scratch_;
};

// The parameter is the install root, which ends up in shell commands and in docker arguments.
class TransferAndImport : public ImagesOnNas, public testing::WithParamInterface<std::string> {};

TEST_P(TransferAndImport, IsConfirmedByIdOsAndArchitecture) {
    const std::string root = GetParam();
    makeRoot(root);
    auto image = qv::selectAndVerify(bundle_, ctx_, *nas_);
    ASSERT_TRUE(image) << image.error().message();
    const auto st = load(*nas_, *image, root);
    ASSERT_TRUE(st) << st.error().message();

    const std::string target = qv::shellQuote(root + "/helper-image.tar.gz");
    EXPECT_EQ(onNas("stat -c %a " + target), "600\n");
    // Reading from standard input makes sha256sum print a dash for the name, so the expected text
    // is the same for both roots.
    EXPECT_EQ(onNas("sha256sum < " + target), bundle_.records[0].SHA256 + "  -\n");
    EXPECT_EQ(onNas("cat " + qv::shellQuote(root + "/installation.log")),
              "Loaded image: quorvia-helper:" + std::string(qv::settings::helperVersion) + "\n");
    // The pattern covers every stored image, so a second one would add its ID to the output and
    // fail the comparison.
    EXPECT_EQ(onNas("cat /var/lib/qvnas/docker/images/*/id"), bundle_.records[0].ImageID);
    // Comparing the full list fixes the order as well: load, then the storage driver query, then
    // the inspection by image ID. An extra call fails too.
    EXPECT_EQ(dockerCalls(),
              (std::vector<std::string>{
                  qv::commandArgs({"load", "--input", root + "/helper-image.tar.gz"}),
                  qv::commandArgs({"info", "--format", "{{json .DriverStatus}}"}),
                  qv::commandArgs({"image", "inspect", "--format", "{{json .}}",
                                   bundle_.records[0].ImageID})}));
    EXPECT_EQ(*st, bundle_.records[0].ImageID);
    ASSERT_GE(stages_.size(), 2u);
    const auto& record = bundle_.records[0];
    EXPECT_EQ(stages_.front().second.Template, qv::kTransferProgressTemplate);
    // Whole MiB, rounded up: 1048576 bytes give 1, and 1048577 give 2.
    EXPECT_EQ(stages_.front().second.number("total"), (record.Bytes + 1048575) / 1048576);
    // The finished transfer is the second to last entry, because one more step is reported after
    // it. The size check above keeps this index in range.
    EXPECT_EQ(stages_[stages_.size() - 2].second, qv::transferProgress(record.Bytes, record.Bytes));
}

// Containerd's image store names the image by another digest: the load is confirmed by what
// the archive says of its image, the reference is the store's own, and a continued run finds
// the image by its tag without loading it again.
TEST_F(ImagesOnNas, ContainerdStoreConfirmsByContentAndTheRetryDoesNotLoadAgain) {
    const std::string root = "/volume1/docker/quorvia-helper";
    makeRoot(root);
    ASSERT_EQ(simnas::exec("echo containerd > /var/lib/qvnas/docker/knobs/image-store").status, 0);
    auto image = qv::selectAndVerify(bundle_, ctx_, *nas_);
    ASSERT_TRUE(image) << image.error().message();
    const auto st = load(*nas_, *image, root);
    ASSERT_TRUE(st) << st.error().message();
    const std::string managed = onNas("cat /var/lib/qvnas/docker/images/*/id");
    // Shows that the store really uses another ID; if the two were equal, the rest of the test
    // would prove nothing about confirming by content.
    EXPECT_NE(managed, bundle_.records[0].ImageID);
    EXPECT_EQ(*st, managed);
    const std::string tag = "quorvia-helper:" + std::string(qv::settings::helperVersion);
    EXPECT_EQ(dockerCalls().back(),
              qv::commandArgs({"image", "inspect", "--format", "{{json .}}", tag}));

    // Forgets the first run's load, so the count below covers the continued run alone.
    simnas::docker({"clear-calls"});
    const auto again = load(*nas_, *image, root, true);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, managed);
    const auto calls = dockerCalls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(),
                         qv::commandArgs({"load", "--input", root + "/helper-image.tar.gz"})),
              0);
}

// The second root holds a space, an apostrophe, double quotes and a dollar sign, so a path left
// unquoted in a command would break. Test names may not contain such characters, hence the names
// chosen by index.
INSTANTIATE_TEST_SUITE_P(Roots, TransferAndImport,
                         testing::Values("/volume1/docker/quorvia-helper",
                                         "/volume1/docker/it's \"the\" $helper"),
                         [](const auto& info) { return info.index == 0 ? "Plain" : "Quoted"; });

TEST_F(ImagesOnNas, FileChangedOnTheNasBeforeImportIsNotLoaded) {
    const std::string root = "/volume1/docker/quorvia-helper";
    makeRoot(root);
    auto image = qv::selectAndVerify(bundle_, ctx_, *nas_);
    ASSERT_TRUE(image) << image.error().message();
    // Wraps the same connection and changes the file once the stream has ended, between the
    // transfer and the import.
    qvtest::CountingRemote tampered(nas_);
    tampered.afterStream = [&] {
        // One byte in the middle changes; the size stays.
        (void)simnas::exec("f=" + qv::shellQuote(root + "/helper-image.tar.gz") +
                           "; printf 'X' | dd of=\"$f\" bs=1 seek=1000 conv=notrunc 2>/dev/null");
    };
    const auto st = load(tampered, *image, root);
    ASSERT_FALSE(st);
    // The import message, not the transfer one, because all bytes had arrived. The log must be
    // absent and the changed file must still be there.
    EXPECT_EQ(st.error().message(), kImportFailed);
    EXPECT_TRUE(dockerCalls().empty()) << "docker was called";
    EXPECT_NE(simnas::exec("[ -e " + qv::shellQuote(root + "/installation.log") + " ]").status, 0);
    EXPECT_EQ(simnas::exec("[ -s " + qv::shellQuote(root + "/helper-image.tar.gz") + " ]").status,
              0);
    // The script's own exit status: 21 from the digest check.
    auto r = nas_->Run(
        ctx_, "set -e; actual=$(sha256sum " + qv::shellQuote(root + "/helper-image.tar.gz") +
                  "); actual=${actual%% *}; [ \"$actual\" = " +
                  qv::shellQuote(bundle_.records[0].SHA256) + " ] || exit 21; echo same");
    // A failing sha256sum would end the script through set -e with its own status, so 21 can only
    // mean that the digests differ.
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->exitStatus(), 21);
}

TEST_F(ImagesOnNas, Arm64ArchiveForAnAmd64RecordIsNotSent) {
    // The name says amd64 while the build below is told arm64.
    const std::string armImage = scratch_ + "/helper-linux-amd64.tar.gz";
    auto made = simnas::runLocal("python3 " +
                                 qv::shellQuote(std::string(QV_SOURCE_DIR) + "/tools/release.py") +
                                 " image --arch arm64 --payload-dir " +
                                 qv::shellQuote(std::string(QV_SOURCE_DIR) + "/payload") +
                                 " --output " + qv::shellQuote(armImage));
    ASSERT_EQ(made.status, 0) << made.output;
    bundle_.root = scratch_;
    // Digest, size and image ID all fit the file and only the architecture is wrong, so
    // selectAndVerify accepts it and the refusal has to come from load.
    bundle_.records = {recordFor(armImage, "amd64", imageIdOf(armImage))};
    const std::string root = "/volume1/docker/quorvia-helper";
    makeRoot(root);
    auto image = qv::selectAndVerify(bundle_, ctx_, *nas_);
    ASSERT_TRUE(image) << image.error().message();
    // The archive itself says arm64: nothing is sent, nothing imported.
    const auto st = load(*nas_, *image, root);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), kNotConfirmed);
    // With -A, hidden files would be listed too, so an empty output means that nothing at all was
    // written.
    EXPECT_EQ(onNas("ls -A " + qv::shellQuote(root)), "");
    EXPECT_TRUE(dockerCalls().empty());
}

TEST_F(ImagesOnNas, DiskFillingUpIsTheIncompleteTransferAndThePartialFileStays) {
    // 256 KiB of space against a layer of 2 MiB makes the write fail partway.
    ASSERT_EQ(simnas::exec("mkdir -p /volume1/small && "
                           "mount -t tmpfs -o size=256k,mode=0755 qvnas-small /volume1/small")
                  .status,
              0);
    const std::string root = "/volume1/small/quorvia-helper";
    makeRoot(root);
    const std::string big = scratch_ + "/helper-linux-amd64.tar.gz";
    std::string layer(2 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < layer.size(); ++i)
        layer[i] = static_cast<char>((i * 131) & 0xff);
    // Left uncompressed on purpose: the layer's bytes repeat every 256 positions, and gzip could
    // shrink them enough to fit the small disk.
    const auto archive = qvtest::makeDockerArchive({.layerData = {layer}, .gzip = false});
    // The temporary stream closes at the end of this statement, so the file is complete when
    // recordFor reads it.
    std::ofstream(big, std::ios::binary | std::ios::trunc) << archive.bytes;
    bundle_.root = scratch_;
    bundle_.records = {recordFor(big, "amd64", archive.imageID)};
    auto image = qv::selectAndVerify(bundle_, ctx_, *nas_);
    ASSERT_TRUE(image) << image.error().message();
    const auto st = load(*nas_, *image, root);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), kTransferFailed);
    const std::string size = onNas("stat -c %s " + qv::shellQuote(root + "/helper-image.tar.gz"));
    ASSERT_FALSE(size.empty());
    EXPECT_GT(std::stoll(size), 0);
    EXPECT_LT(std::stoll(size), 2 * 1024 * 1024);
    EXPECT_TRUE(dockerCalls().empty());
}

// A continued installation: the install root holds what an earlier attempt left, and the retry
// sends only what is missing from a file it can trust, else the whole image into a fresh file.
class ContinuedTransfer;
// One row of the table: how to prepare the install root, and what the retry must then send and
// load.
struct Leftover {
    const char* name;
    // Leaves the install root as an earlier attempt (or someone else) did.
    void (ContinuedTransfer::*leave)();
    // The missing tail only, all bytes from the start, or no stream at all.
    enum { rest, whole, nothing } sends;
    // Separate from sends, because a complete file needs no transfer but may still have to be
    // loaded.
    bool loads;  // whether docker load runs
};

// Found by googletest when it prints a parameter; without it, the failure output would show the
// raw bytes of the struct.
void PrintTo(const Leftover& row, std::ostream* os) {
    *os << row.name;
}

// The methods that prepare a leftover are public because the table at the end takes their
// addresses from outside the class. Their assertions return only from the method they stand in, so
// the test checks for fatal failures afterwards.
class ContinuedTransfer : public ImagesOnNas, public testing::WithParamInterface<Leftover> {
  public:
    // An image many read buffers long, so that sending the rest and sending all differ.
    static void SetUpTestSuite() {
        // Goes first, since it creates the scratch folder the image is written to.
        ImagesOnNas::SetUpTestSuite();
        fs::create_directories(scratch_ + "/large");
        large_ = qvtest::makeLayerImage(scratch_ + "/large", 3 * 1024 * 1024 + 12345);
    }
    void SetUp() override {
        // Has to precede the lines below, because it fills bundle_ from the manifest and would
        // overwrite the large image.
        ImagesOnNas::SetUp();
        bundle_.root = scratch_ + "/large";
        bundle_.records = {large_};
    }

    // A first attempt whose link drops halfway through the transfer.
    void cutHalfway() {
        auto first = qv::selectAndVerify(bundle_, ctx_, *nas_);
        ASSERT_TRUE(first) << first.error().message();
        qvtest::CountingRemote cutting(nas_);
        const std::int64_t half = bundle_.records[0].Bytes / 2;
        cutting.cutAfter = half;
        // Most of what was sent has landed when a link drops; what was still on its way is lost.
        cutting.beforeCut = [&] { (void)qvtest::waitForSizeOnNas(target, half); };
        const auto st = load(cutting, *first, root);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(), kTransferFailed);
        const std::int64_t kept = sizeOnNas();
        // The retry can only continue if something was kept, and no more than the bytes let
        // through before the cut can have landed.
        ASSERT_GT(kept, 0);
        ASSERT_LE(kept, half);
    }
    // A first attempt whose docker load is refused once: the file is complete.
    void loadRefused() {
        auto first = qv::selectAndVerify(bundle_, ctx_, *nas_);
        ASSERT_TRUE(first) << first.error().message();
        simnas::docker({"fail", "load", "no space left on device"});
        const auto st = load(*nas_, *first, root);
        // Lifted before the assertions, so the retry's own docker load is not refused.
        simnas::docker({"pass", "load"});
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(), kImportFailed);
        ASSERT_EQ(sizeOnNas(), bundle_.records[0].Bytes);
    }
    void cutAndDamagedNearItsStart() {
        cutHalfway();
        // Changes one byte inside the kept half and leaves the size alone, so only a look at the
        // content can tell that the file is unusable.
        onNasOk("printf 'X' | dd of=" + qv::shellQuote(target) +
                " bs=1 seek=100 conv=notrunc 2>/dev/null");
    }
    void longerThanTheImage() {
        loadRefused();
        onNasOk("printf 'X' >> " + qv::shellQuote(target));
    }
    // Someone else's file with the image's first half, and the image's name a link to it.
    void linkToAFileWithTheRightStart() {
        const std::string data = image();
        auto put = nas_->Run(ctx_, "cat > " + qv::shellQuote(elsewhere),
                             std::string_view(data).substr(0, data.size() / 2));
        ASSERT_TRUE(put.ok()) << put.output;
        onNasOk("chown qvadmin " + qv::shellQuote(elsewhere) + " && ln -s " +
                qv::shellQuote(elsewhere) + " " + qv::shellQuote(target));
    }
    void cutAndOwnedByAnotherUser() {
        cutHalfway();
        // The content is still a correct first half; only the owner differs.
        onNasOk("chown qvadmin " + qv::shellQuote(target));
    }
    void cutAndLinkedTwice() {
        cutHalfway();
        // A second hard link shares the same data, so continuing in place would also change the
        // file under its other name.
        onNasOk("ln " + qv::shellQuote(target) + " " + qv::shellQuote(elsewhere));
    }
    void imageAlreadyInDocker() {
        auto first = qv::selectAndVerify(bundle_, ctx_, *nas_);
        ASSERT_TRUE(first) << first.error().message();
        const auto st = load(*nas_, *first, root);
        ASSERT_TRUE(st) << st.error().message();
    }

  protected:
    std::string image() { return slurp(fs::path(bundle_.root) / bundle_.records[0].File); }
    // Gives -1 when the file does not exist. stat does not follow links, so for the link row this
    // is the length of the path it points to, 29, and not the size of that file.
    std::int64_t sizeOnNas() {
        const std::string size = onNas("stat -c %s " + qv::shellQuote(target) + " 2>/dev/null");
        return size.empty() ? -1 : std::stoll(size);
    }
    void onNasOk(const std::string& command) {
        auto r = simnas::exec(command);
        ASSERT_EQ(r.status, 0) << command << ": " << r.output;
    }

    const std::string root = "/volume1/docker/quorvia-helper";
    // Built from root, so it must be declared after it: members are initialized in order of
    // declaration.
    const std::string target = root + "/helper-image.tar.gz";
    const std::string elsewhere = "/volume1/docker/elsewhere.bin";
    static inline qv::imageRecord large_;
};

TEST_P(ContinuedTransfer, SendsOnlyWhatIsMissingAndEndsWithTheRightImage) {
    const Leftover& row = GetParam();
    makeRoot(root);
    (this->*row.leave)();
    // A failed assertion in the preparation does not stop this test by itself, and the checks
    // below would then judge the wrong starting state.
    if (HasFatalFailure())
        return;
    const std::int64_t bytes = bundle_.records[0].Bytes;
    // Read after the preparation and before the retry, as the limits below are worked out from it.
    const std::int64_t before = sizeOnNas();
    // In most rows the file does not exist; the redirected error text is then compared instead, so
    // creating it would be noticed as well.
    const std::string elsewhereBefore = onNas("sha256sum " + qv::shellQuote(elsewhere) + " 2>&1");
    simnas::docker({"clear-calls"});
    stages_.clear();

    auto image = qv::selectAndVerify(bundle_, ctx_, *nas_);
    ASSERT_TRUE(image) << image.error().message();
    qvtest::CountingRemote counting(nas_);
    const auto st = load(counting, *image, root, true);
    ASSERT_TRUE(st) << st.error().message();

    std::printf("[ %s ] on the NAS before: %lld of %lld bytes; the retry sent %lld bytes\n",
                row.name, static_cast<long long>(before), static_cast<long long>(bytes),
                static_cast<long long>(counting.sent));
    switch (row.sends) {
        case Leftover::nothing:
            EXPECT_EQ(counting.streams, 0);
            EXPECT_EQ(counting.sent, 0);
            break;
        case Leftover::rest:
            ASSERT_GT(before, 0);
            EXPECT_GT(counting.sent, 0);
            // Allows one read buffer more than what is missing, as the first read may begin before
            // the point of continuation. With 1000 bytes in all, 400 kept and a largest read of
            // 64, up to 664 may be sent.
            EXPECT_LE(counting.sent,
                      bytes - before + static_cast<std::int64_t>(counting.largestRead));
            // The figures go on from what was there.
            ASSERT_FALSE(stages_.empty());
            EXPECT_EQ(stages_.front().second.Template, qv::kTransferProgressTemplate);
            // With 400 of 1000 bytes kept, the first figure must be at least 40. A missing figure
            // becomes -1 and fails.
            EXPECT_GE(stages_.front().second.number("percent").value_or(-1), before * 100 / bytes)
                << stages_.front().second.text();
            break;
        case Leftover::whole:
            EXPECT_EQ(counting.sent, bytes);
            break;
    }

    const std::string quoted = qv::shellQuote(target);
    // The -f test follows links, so -L has to rule them out separately. Expected are owner root,
    // mode 600, a single name and the full size; if either test fails, the output is empty.
    EXPECT_EQ(onNas("[ -f " + quoted + " ] && [ ! -L " + quoted + " ] && stat -c '%u %a %h %s' " +
                    quoted),
              "0 600 1 " + std::to_string(bytes) + "\n");
    EXPECT_EQ(onNas("sha256sum < " + quoted), bundle_.records[0].SHA256 + "  -\n");
    EXPECT_EQ(onNas("cat /var/lib/qvnas/docker/images/*/id"), bundle_.records[0].ImageID);
    const auto calls = dockerCalls();
    const std::string loadCall = qv::commandArgs({"load", "--input", target});
    EXPECT_EQ(std::count(calls.begin(), calls.end(), loadCall), row.loads ? 1 : 0);
    // Nothing outside the installer's own file changed: not what a link pointed to, not a second
    // name of the file.
    EXPECT_EQ(onNas("sha256sum " + qv::shellQuote(elsewhere) + " 2>&1"), elsewhereBefore);
}

// The first and last rows both send nothing and differ in whether docker load runs. Only the plain
// cut may continue; each other partial or altered file must be sent whole. The names become part
// of the test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Leftovers, ContinuedTransfer,
    testing::Values(
        Leftover{"CompleteFileLoadRefused", &ContinuedTransfer::loadRefused, Leftover::nothing,
                 true},
        Leftover{"CutHalfway", &ContinuedTransfer::cutHalfway, Leftover::rest, true},
        Leftover{"CutAndDamagedNearItsStart", &ContinuedTransfer::cutAndDamagedNearItsStart,
                 Leftover::whole, true},
        Leftover{"LongerThanTheImage", &ContinuedTransfer::longerThanTheImage, Leftover::whole,
                 true},
        Leftover{"LinkToAFileWithTheRightStart", &ContinuedTransfer::linkToAFileWithTheRightStart,
                 Leftover::whole, true},
        Leftover{"CutAndOwnedByAnotherUser", &ContinuedTransfer::cutAndOwnedByAnotherUser,
                 Leftover::whole, true},
        Leftover{"CutAndLinkedTwice", &ContinuedTransfer::cutAndLinkedTwice, Leftover::whole, true},
        Leftover{"ImageAlreadyInDocker", &ContinuedTransfer::imageAlreadyInDocker,
                 Leftover::nothing, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
