// Image selection and local verification, and the transfer and import of the verified file into
// the NAS's Docker.
#include "images/verified_image.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <openssl/evp.h>

#include "core/fd_read.hpp"
#include "core/hex.hpp"
#include "core/os_error.hpp"
#include "core/task_group.hpp"
#include "core/text.hpp"
#include "images/early_check.hpp"
#include "images/image_identity.hpp"
#include "images/run_deadline.hpp"
#include "nas/file_cli.hpp"
#include "nas/image_file_cli.hpp"

namespace qv {
namespace {

constexpr const char* kProcessorUnknown = "Der NAS-Prozessor konnte nicht geprüft werden.";
constexpr const char* kProcessorLost =
    "Der NAS-Prozessor konnte nicht geprüft werden: Die Verbindung zum NAS ist unterbrochen. Bitte "
    "neu verbinden.";
constexpr const char* kNoImage =
    "Für diesen NAS-Prozessor enthält dieses Paket noch kein geprüftes Helper-Image. Bitte ein "
    "passendes Installer-Paket verwenden.";
constexpr const char* kMissing =
    "Das fertige Helper-Image fehlt oder ist unvollständig. Bitte das vollständige "
    "Installer-Paket entpacken.";
constexpr const char* kCannotOpen = "Das fertige Helper-Image konnte nicht geöffnet werden.";
constexpr const char* kChecksum =
    "Die Prüfsumme des Helper-Images stimmt nicht. Bitte das vollständige Installer-Paket erneut "
    "herunterladen.";

constexpr const char* kNoStreaming =
    "Dieser Installationszugang unterstützt keine Image-Übertragung.";
constexpr const char* kTransferFailed =
    "Das Helper-Image konnte nicht vollständig übertragen werden. Bitte SSH und freien "
    "NAS-Speicher prüfen; die Dateien bleiben erhalten.";
constexpr const char* kImportFailed =
    "Das fertige Image konnte nicht importiert werden. Bitte SSH und freien NAS-Speicher prüfen. "
    "Details stehen in installation.log; ein Build wird nicht gestartet.";
constexpr const char* kNotConfirmed =
    "Docker hat das erwartete Helper-Image nicht bestätigt. Der Container wurde nicht gestartet.";

// The daemon's image store, then the image as Docker reports it: looked up by the configuration's
// digest (the classic store's name for it) and else by the archive's first tag (containerd's
// store names it by its manifest's digest, which the archive does not carry).
std::string confirmationCommand(const dockerCli& docker, const imageIdentity& identity) {
    if (identity.tags.empty())
        return docker.confirmImage(identity.id);
    return docker.confirmImage(identity.id, identity.tags.front());
}

// The SHA-256 of everything read through it, so that what is sent is what is checked.
class hashingReader final : public Reader {
  public:
    explicit hashingReader(Reader& r) : r_(r), md_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
        if (md_ && EVP_DigestInit_ex(md_.get(), EVP_sha256(), nullptr) != 1)
            md_.reset();
    }
    Result<std::size_t> read(std::span<char> buf) override {
        auto n = r_.read(buf);
        if (n && md_)
            EVP_DigestUpdate(md_.get(), buf.data(), *n);
        return n;
    }
    // Hashes the file's first bytes that are already on the NAS and not read through here.
    bool addFileStart(int fd, std::int64_t bytes) {
        std::vector<char> buf(1 << 16);
        for (std::int64_t at = 0; at < bytes;) {
            const auto want =
                static_cast<std::size_t>(std::min<std::int64_t>(bytes - at, std::ssize(buf)));
            const ssize_t n = ::pread(fd, buf.data(), want, at);
            if (n <= 0) {
                if (n < 0 && errno == EINTR)
                    continue;
                return false;
            }
            if (md_)
                EVP_DigestUpdate(md_.get(), buf.data(), static_cast<std::size_t>(n));
            at += n;
        }
        return true;
    }
    // The digest as lowercase hex; empty when SHA-256 was not available.
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        if (!md_ || EVP_DigestFinal_ex(md_.get(), digest, &len) != 1)
            return {};
        return toHex(std::span<const unsigned char>(digest, len));
    }

  private:
    Reader& r_;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md_;
};

bool allDigits(std::string_view s) {
    return !s.empty() && s.size() <= 18 &&
           s.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

// Trimming drops the newline that uname prints. The match is exact and case-sensitive, so "armv7l"
// yields none, which selectAndVerify turns into kNoImage.
std::optional<std::string> nasArchitecture(std::string_view unameOutput) {
    std::string_view name = trimAsciiSpace(unameOutput);
    if (name == "x86_64" || name == "amd64")
        return "amd64";
    if (name == "aarch64" || name == "arm64")
        return "arm64";
    return std::nullopt;
}

namespace {

sentence megabyteProgress(std::string_view tmpl, std::string_view doneName, std::int64_t done,
                          std::int64_t total) {
    constexpr std::int64_t mb = 1048576;
    const std::int64_t percent = total > 0 ? done * 100 / total : 0;
    return sentence(tmpl, {{std::string(doneName), done / mb},
                           {"total", (total + mb - 1) / mb},
                           {"percent", percent}});
}

}  // namespace

sentence transferProgress(std::int64_t sent, std::int64_t total) {
    return megabyteProgress(kTransferProgressTemplate, "sent", sent, total);
}

sentence downloadProgress(std::int64_t received, std::int64_t total) {
    return megabyteProgress(kDownloadProgressTemplate, "received", received, total);
}

Result<std::size_t> FileReader::read(std::span<char> buf) {
    return readSome(fd_, buf);
}

// The context is checked before each piece, so a cancellation takes effect between reads and does
// not interrupt one already running.
Result<std::size_t> contextReader::read(std::span<char> buf) {
    if (auto err = ctx_.err())
        return fail(*err);
    return r_.read(buf);
}

Result<std::size_t> transferReader::read(std::span<char> buf) {
    if (auto err = ctx_.err())
        return fail(*err);
    auto n = r_.read(buf);
    if (!n)
        return n;
    sent_ += static_cast<std::int64_t>(*n);
    auto now = Clock::now();
    if (!last_ || now - *last_ >= std::chrono::seconds(1) || sent_ == total_) {
        last_ = now;
        if (stage_)
            stage_(step::install, transferProgress(sent_, total_));
    }
    return n;
}

// The source is left with -1, so its destructor does not close the descriptor that now belongs
// here.
verifiedImage::verifiedImage(verifiedImage&& other) noexcept
    : record_(std::move(other.record_)),
      fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      temporary_(std::exchange(other.temporary_, false)) {}

verifiedImage& verifiedImage::operator=(verifiedImage&& other) noexcept {
    // Without this test a self-move would close the object's own file. The close() that follows
    // keeps the previous descriptor from leaking when fd_ is overwritten.
    if (this != &other) {
        close();
        record_ = std::move(other.record_);
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
        temporary_ = std::exchange(other.temporary_, false);
    }
    return *this;
}

// fd_ becomes -1 before the system call, so a repeated call cannot close a number that has since
// been reused. The record and path stay readable, but load() fails from then on.
void verifiedImage::close() {
    // A downloaded file has no name left: closing it is what removes it.
    if (fd_ >= 0)
        ::close(std::exchange(fd_, -1));
    temporary_ = false;
}

Result<imageRecord> selectImage(const imageBundle& bundle, const Context& ctx, remote& nas) {
    RunResult uname = nas.Run(ctx, "uname -m");
    if (!uname.ok()) {
        if (uname.error->is(ErrorKind::ConnectionLost))
            return fail(Error::connectionLost(kProcessorLost));
        return fail(kProcessorUnknown);
    }
    auto arch = nasArchitecture(uname.output);
    const imageRecord* chosen = nullptr;
    if (arch) {
        for (const auto& r : bundle.records) {
            if (r.Architecture == *arch) {
                chosen = &r;
                break;
            }
        }
    }
    if (!chosen)
        return fail(kNoImage);
    return *chosen;
}

Result<verifiedImage> selectAndVerify(const imageBundle& bundle, const Context& ctx, remote& nas) {
    auto record = selectImage(bundle, ctx, nas);
    if (!record)
        return fail(record.error());
    return verifyImage(bundle, ctx, *record);
}

namespace {

// An image file opened for its check, and the early check's verdict on its digest when there is
// one to take over.
struct openedImage {
    uniqueFd file;
    std::string path;  // the image folder's file; empty for a downloaded one
    std::optional<bool> matches;
};

// The bundle's download of the record, of the record's size.
Result<openedImage> downloadedImage(const imageBundle& bundle, const Context& ctx,
                                    const imageRecord& record) {
    auto prepared = bundle.prepare(ctx, record);
    if (!prepared)
        return fail(prepared.error());
    openedImage image;
    image.file = std::move(*prepared);
    struct stat opened {};
    if (::fstat(image.file.get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
        opened.st_size != record.Bytes) {
        return fail(kMissing);
    }
    if (earlyCheck* early = bundle.early.get()) {
        early->startFile(record, image.file.get());
        auto taken = early->take(ctx, record, nullptr);
        if (!taken)
            return fail(taken.error());
        if (*taken)
            image.matches = (*taken)->matches;
    }
    return image;
}

// The record's file in the image folder: a regular file of the record's size, no link.
Result<openedImage> folderImage(const imageBundle& bundle, const Context& ctx,
                                const imageRecord& record) {
    openedImage image;
    image.path = (std::filesystem::path(bundle.root) / record.File).string();
    struct stat before {};
    if (::lstat(image.path.c_str(), &before) != 0 || !S_ISREG(before.st_mode) ||
        before.st_size != record.Bytes) {
        return fail(kMissing);
    }
    if (earlyCheck* early = bundle.early.get()) {
        // Checked ahead and unchanged since: that very descriptor is taken over unread.
        auto taken = early->take(ctx, record, &before);
        if (!taken)
            return fail(taken.error());
        if (*taken) {
            image.file = std::move((*taken)->file);
            image.matches = (*taken)->matches;
            return image;
        }
    }
    // No link is followed and a file swapped in meanwhile is noticed; O_NONBLOCK keeps a named
    // pipe put there from blocking the open.
    image.file =
        uniqueFd(::open(image.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (image.file.get() < 0)
        return fail(kCannotOpen);
    struct stat opened {};
    if (::fstat(image.file.get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
        opened.st_dev != before.st_dev || opened.st_ino != before.st_ino ||
        opened.st_size != record.Bytes) {
        return fail(kMissing);
    }
    return image;
}

Status rewind(const openedImage& image) {
    if (::lseek(image.file.get(), 0, SEEK_SET) != 0)
        return fail(osError(errno, image.path.empty() ? "seek" : "seek " + image.path));
    return {};
}

// Whether the file's digest is the record's, read from its first byte to its last.
Result<bool> digestMatches(const imageBundle& bundle, const Context& ctx, const openedImage& image,
                           const imageRecord& record) {
    if (auto st = rewind(image); !st)
        return fail(st.error());
    ::posix_fadvise(image.file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    earlyCheck* early = bundle.early.get();
    auto digest = early ? early->digest(ctx, image.file.get()) : imageDigest(ctx, image.file.get());
    if (!digest)
        return fail(stepFailure(runStep::localImageRead, ctx, digest.error()));
    return *digest == record.SHA256;
}

}  // namespace

Result<verifiedImage> verifyImage(const imageBundle& bundle, const Context& ctx,
                                  const imageRecord& chosen) {
    imageRecord record = chosen;
    // A downloaded file has no name: it goes with its descriptor on every exit. A file of the
    // image folder is only ever read.
    const bool temporary = static_cast<bool>(bundle.prepare);
    auto image =
        temporary ? downloadedImage(bundle, ctx, record) : folderImage(bundle, ctx, record);
    if (!image)
        return fail(image.error());
    if (!image->matches) {
        auto matches = digestMatches(bundle, ctx, *image, record);
        if (!matches)
            return fail(matches.error());
        image->matches = *matches;
    }
    if (!*image->matches)
        return fail(kChecksum);
    if (auto st = rewind(*image); !st)
        return fail(st.error());

    int fd = image->file.release();
    return verifiedImage(std::move(record), fd, std::move(image->path), temporary);
}

std::optional<std::int64_t> verifiedImage::bytesToKeep(const Context& ctx, remote& shell,
                                                       const std::string& target) {
    // Only a root-owned regular file with one name can be continued: a link would carry the
    // appended bytes elsewhere, and another owner could change the file before the import. Its
    // size comes back, or nothing; what the shell might say on standard error stays out.
    RunResult found = shell.Run(ctx, fileCli::soleRootFileSize(target));
    if (!found.ok())
        return std::nullopt;
    const std::string_view size = trimAsciiSpace(found.output);
    if (!allDigits(size))
        return 0;
    const std::int64_t kept = std::stoll(std::string(size));
    if (kept <= 0 || kept > record_.Bytes)
        return 0;
    if (kept < record_.Bytes && fd_ < 0)
        return 0;  // without a local file only a complete one can stay

    // The NAS hashes what arrived while this side hashes as many of its own bytes.
    std::optional<Result<std::string>> ours;
    const Context local = Context::withCancel(ctx);
    RunResult theirs;
    {
        taskGroup hashing;
        if (kept < record_.Bytes) {
            hashing.spawn([&] {
                ours = ::lseek(fd_, 0, SEEK_SET) == 0
                           ? imageDigest(local, fd_, {}, kept)
                           : Result<std::string>(fail(osError(errno, "seek")));
            });
        }
        theirs = shell.Run(ctx, fileCli::sha256OfStart(target, kept));
        if (!theirs.ok())
            local.cancel();
    }
    if (!theirs.ok())
        return std::nullopt;
    const std::string_view digest = trimAsciiSpace(theirs.output);
    if (digest.size() != 67 || digest.substr(64) != "  -")
        return 0;
    if (kept == record_.Bytes)
        return digest.substr(0, 64) == record_.SHA256 ? kept : 0;
    if (!ours || !*ours)
        return std::nullopt;
    return digest.substr(0, 64) == **ours ? kept : 0;
}

namespace {

// The identities read from verified image files in this run of the assistant, by the record's
// digest and image ID: an attempt that no longer holds the file can still confirm the image.
std::mutex identitiesMu;
std::vector<std::pair<imageRecord, imageIdentity>>& identities() {
    static std::vector<std::pair<imageRecord, imageIdentity>> known;
    return known;
}

void remember(const imageRecord& record, const imageIdentity& identity) {
    std::lock_guard lock(identitiesMu);
    for (const auto& [r, i] : identities()) {
        if (r == record)
            return;
    }
    identities().emplace_back(record, identity);
}

std::optional<imageIdentity> remembered(const imageRecord& record) {
    std::lock_guard lock(identitiesMu);
    for (const auto& [r, i] : identities()) {
        if (r == record)
            return i;
    }
    return std::nullopt;
}

}  // namespace

namespace {

// What the archive itself says of its image, what Docker must be shown to hold; remembered for
// later attempts of this run.
Result<imageIdentity> archiveIdentity(const Context& ctx, int fd, const imageRecord& record) {
    auto identity = readImageIdentity(ctx, fd, record);
    if (!identity)
        return fail(stepFailure(runStep::localImageRead, ctx, Error(kNotConfirmed)));
    remember(record, *identity);
    return identity;
}

}  // namespace

Result<std::string> verifiedImage::load(const Context& ctx, const connectedNas& nas,
                                        const std::string& installRoot, const StageFn& stage,
                                        bool resume) {
    auto* streaming = dynamic_cast<streamRemote*>(&nas.shell());
    if (!streaming)
        return fail(kNoStreaming);
    const std::string target = installRoot + "/helper-image.tar.gz";
    if (fd_ < 0)
        return fail(kTransferFailed);
    auto identity = archiveIdentity(ctx, fd_, record_);
    if (!identity)
        return fail(identity.error());

    std::int64_t kept = 0;
    if (resume) {
        // An image Docker already holds, confirmed as this image, is not loaded again.
        RunResult held = nas.shell().Run(ctx, confirmationCommand(nas.docker, *identity));
        if (held.ok()) {
            if (auto ref = confirmedImage(*identity, held.output))
                return *ref;
        }
        auto known = bytesToKeep(ctx, nas.shell(), target);
        if (!known)
            return fail(kTransferFailed);
        kept = *known;
    }
    if (kept == record_.Bytes) {
        if (stage) {
            stage(step::install, transferProgress(kept, record_.Bytes));
        }
    } else if (auto sent = transfer(ctx, *streaming, target, kept, resume, stage); !sent) {
        return fail(sent.error());
    }
    return importFile(ctx, nas, installRoot, stage, *identity);
}

Status verifiedImage::transfer(const Context& ctx, streamRemote& streaming,
                               const std::string& target, std::int64_t kept, bool resume,
                               const StageFn& stage) {
    if (fd_ < 0 || ::lseek(fd_, kept, SEEK_SET) != kept)
        return fail(kTransferFailed);
    std::string command;
    if (kept > 0) {
        command = fileCli::appendToRegularFile(target);
    } else if (resume) {
        // A fresh file, never what a link points to nor a file someone else holds open.
        command = fileCli::writeFreshOwnerOnly(target);
    } else {
        command = fileCli::writeOwnerOnly(target);
    }
    // The file was checked before, but another program may write to it since; the bytes on
    // their way are hashed as they go, together with the kept start they continue.
    FileReader file(fd_);
    hashingReader hashed(file);
    if (!hashed.addFileStart(fd_, kept))
        return fail(kTransferFailed);
    transferReader input(ctx, hashed, record_.Bytes, stage, kept);
    RunResult sent = streaming.RunStream(ctx, command, input);
    // A lost connection stays in the chain, so that it is told as such.
    if (!sent.ok()) {
        return fail(stepFailure(runStep::imageTransfer, ctx,
                                sent.error->is(ErrorKind::ConnectionLost)
                                    ? sent.error->wrap(kTransferFailed)
                                    : Error(kTransferFailed)));
    }
    if (hashed.hex() != record_.SHA256)
        return fail(kChecksum);
    return {};
}

Result<std::string> verifiedImage::importFile(const Context& ctx, const connectedNas& nas,
                                              const std::string& installRoot, const StageFn& stage,
                                              const imageIdentity& identity) {
    const std::string target = installRoot + "/helper-image.tar.gz";
    if (stage) {
        stage(step::install, kImportDetail);
    }
    const std::string script = imageFileCli::checkedImport(nas.docker, target, record_.SHA256,
                                                           installRoot + "/installation.log");
    if (RunResult imported = nas.shell().Run(ctx, script); !imported.ok())
        return fail(stepFailure(runStep::imageImport, ctx, Error(kImportFailed)));

    // Docker took the file: what it holds now is either exactly this image, or not confirmed.
    RunResult inspected = nas.shell().Run(ctx, confirmationCommand(nas.docker, identity));
    if (!inspected.ok())
        return fail(stepFailure(runStep::imageImport, ctx, Error(kNotConfirmed)));
    auto ref = confirmedImage(identity, inspected.output);
    if (!ref)
        return fail(kNotConfirmed);
    return *ref;
}

namespace {

// The image's identity as the NAS's own complete file gives it: its manifest.json, then the
// configuration entry named there, each read out on the NAS and bounded in size, held to the
// same rules as a local file's (the configuration's SHA-256 is the record's ImageID).
std::optional<imageIdentity> identityOnNas(const Context& ctx, remote& shell,
                                           const imageRecord& record, const std::string& target) {
    const auto entry = [&](const std::string& name) -> std::optional<std::string> {
        RunResult read =
            shell.Run(ctx, imageFileCli::entry(target, name, kMaxImageDescription + 1));
        if (!read.ok() || read.output.empty() || read.output.size() > kMaxImageDescription)
            return std::nullopt;
        return std::move(read.output);
    };
    const auto manifest = entry("manifest.json");
    const auto name = manifest ? manifestConfigName(*manifest) : std::nullopt;
    const auto config = name ? entry(*name) : std::nullopt;
    if (!config)
        return std::nullopt;
    auto identity = readImageIdentity(*manifest, *name, *config, record);
    if (!identity)
        return std::nullopt;
    return std::move(*identity);
}

}  // namespace

nasImageCopy verifiedImage::heldOnNas(const Context& ctx, const connectedNas& nas,
                                      const imageRecord& record, const std::string& installRoot,
                                      bool unfinished) {
    nasImageCopy out;
    const std::string target = installRoot + "/helper-image.tar.gz";
    // The complete file whose SHA-256 on the NAS is the record's is the verified image itself:
    // without an identity of this run, it gives one.
    std::optional<bool> fileComplete;
    const auto complete = [&] {
        if (!fileComplete) {
            verifiedImage held(record, -1, {}, false);
            const auto kept = held.bytesToKeep(ctx, nas.shell(), target);
            fileComplete = kept && *kept == record.Bytes;
        }
        return *fileComplete;
    };
    auto identity = remembered(record);
    if (!identity && unfinished && complete()) {
        identity = identityOnNas(ctx, nas.shell(), record, target);
        if (identity)
            remember(record, *identity);
    }
    if (identity) {
        RunResult inDocker = nas.shell().Run(ctx, confirmationCommand(nas.docker, *identity));
        if (inDocker.ok()) {
            if (auto ref = confirmedImage(*identity, inDocker.output)) {
                out.held = nasImageCopy::what::docker;
                out.reference = *ref;
                return out;
            }
        }
    } else {
        // Without the archive's facts only the classic store's own name for the image can
        // confirm it; containerd's store needs the file.
        RunResult inDocker = nas.shell().Run(ctx, nas.docker.imageWithStorage(record.ImageID));
        if (inDocker.ok()) {
            if (auto ref = confirmedByImageId(record, inDocker.output)) {
                out.held = nasImageCopy::what::docker;
                out.reference = *ref;
            }
        }
        return out;
    }
    if (unfinished && complete())
        out.held = nasImageCopy::what::file;
    return out;
}

Result<std::string> verifiedImage::importHeld(const Context& ctx, const connectedNas& nas,
                                              const imageRecord& record,
                                              const std::string& installRoot,
                                              const StageFn& stage) {
    const auto identity = remembered(record);
    if (!identity)
        return fail(kTransferFailed);
    if (stage) {
        stage(step::install, transferProgress(record.Bytes, record.Bytes));
    }
    verifiedImage held(record, -1, {}, false);
    return held.importFile(ctx, nas, installRoot, stage, *identity);
}

}  // namespace qv
