// Choosing the image for the NAS's processor, proving the local file matches the manifest, and
// bringing the verified file into the NAS's Docker.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/progress.hpp"
#include "core/reader.hpp"
#include "images/image_bundle.hpp"
#include "images/image_identity.hpp"
#include "nas/connected_nas.hpp"
#include "nas/remote.hpp"

namespace qv {

// Progress of the transfer and import: (step, detail).
using StageFn = std::function<void(step s, const sentence& detail)>;

// What the NAS already holds of an image, so that no local file is needed for it.
struct nasImageCopy {
    enum class what {
        none,
        docker,  // Docker holds the image itself, confirmed as this one
        file,    // the install root holds the complete file with the record's digest
    };
    what held = what::none;
    std::string reference;  // with docker: Docker's reference to start the image by
};

// One verified local image file, open and positioned at its first byte. Move-only; the file is
// closed by close() or at the latest by the destructor; a downloaded file, which has no name,
// vanishes with that.
class verifiedImage {
  public:
    verifiedImage(verifiedImage&& other) noexcept;
    verifiedImage& operator=(verifiedImage&& other) noexcept;
    verifiedImage(const verifiedImage&) = delete;
    verifiedImage& operator=(const verifiedImage&) = delete;
    ~verifiedImage() { close(); }

    const imageRecord& record() const { return record_; }
    bool temporary() const { return temporary_; }
    // The image folder's file; empty for a downloaded one.
    const std::string& path() const { return path_; }

    // Closes the file (a downloaded one is gone with that); errors are ignored. Idempotent.
    void close();

    // Streams the file into installRoot/helper-image.tar.gz on the NAS, has the NAS check its
    // digest, imports it with docker and checks that Docker holds exactly the archive's image
    // (its layers and configuration, Linux, the record's architecture). Returns Docker's own
    // immutable ID of that image, the reference to start it by. With resume (installRoot is
    // this installer's own unfinished one) an image Docker already holds is not loaded again,
    // and of the file on the NAS the bytes that match the local file's start are kept: only the
    // rest is sent. What is sent is hashed on its way; bytes that differ from the record's
    // digest (the file written to since its check) give the checksum text before anything is
    // imported. Fails only with that and the four texts of the transfer and import.
    [[nodiscard]] Result<std::string> load(const Context& ctx, const connectedNas& nas,
                                           const std::string& installRoot, const StageFn& stage,
                                           bool resume = false);

    // Docker's image when Docker confirms it; else, in this installer's own unfinished install
    // root (unfinished), the complete helper-image.tar.gz when the NAS finds the record's digest
    // for it; else none (also when the NAS could not be asked: the load asks again). Docker is
    // shown the image's identity as this run of the assistant read it from a verified file, or
    // else as the NAS's complete file gives it; without either, only the classic image store
    // can confirm the image, by the record's ImageID.
    [[nodiscard]] static nasImageCopy heldOnNas(const Context& ctx, const connectedNas& nas,
                                                const imageRecord& record,
                                                const std::string& installRoot, bool unfinished);
    // Imports the complete file heldOnNas found, without a local copy: the NAS checks its digest
    // once more, loads it and Docker confirms it, with the load's messages; Docker's reference.
    [[nodiscard]] static Result<std::string> importHeld(const Context& ctx, const connectedNas& nas,
                                                        const imageRecord& record,
                                                        const std::string& installRoot,
                                                        const StageFn& stage);

  private:
    friend Result<verifiedImage> verifyImage(const imageBundle&, const Context&,
                                             const imageRecord&);
    // The digest check on the NAS, image load and confirmation of the file in installRoot;
    // Docker's reference of the confirmed image.
    [[nodiscard]] Result<std::string> importFile(const Context& ctx, const connectedNas& nas,
                                                 const std::string& installRoot,
                                                 const StageFn& stage,
                                                 const imageIdentity& identity);
    // Streams the file from byte kept on into target on the NAS (appended to the kept start, or
    // a fresh file), hashing what goes together with that start: the checksum text when it is
    // not the record's file.
    [[nodiscard]] Status transfer(const Context& ctx, streamRemote& streaming,
                                  const std::string& target, std::int64_t kept, bool resume,
                                  const StageFn& stage);
    // How many bytes of the file already on the NAS can stay: 0 (write it afresh) up to the
    // whole size; none when the NAS could not be asked.
    std::optional<std::int64_t> bytesToKeep(const Context& ctx, remote& shell,
                                            const std::string& target);
    verifiedImage(imageRecord record, int fd, std::string path, bool temporary)
        : record_(std::move(record)), fd_(fd), path_(std::move(path)), temporary_(temporary) {}

    imageRecord record_;
    int fd_ = -1;
    std::string path_;
    bool temporary_ = false;
};

// Asks the NAS for its processor ("uname -m") and picks the first matching record.
[[nodiscard]] Result<imageRecord> selectImage(const imageBundle& bundle, const Context& ctx,
                                              remote& nas);

// Obtains the record's file (from prepare when set, else from the image folder) and checks its
// size and SHA-256.
[[nodiscard]] Result<verifiedImage> verifyImage(const imageBundle& bundle, const Context& ctx,
                                                const imageRecord& record);

// selectImage, then verifyImage.
[[nodiscard]] Result<verifiedImage> selectAndVerify(const imageBundle& bundle, const Context& ctx,
                                                    remote& nas);

// The NAS architecture name for the output of "uname -m", or none.
std::optional<std::string> nasArchitecture(std::string_view unameOutput);

// Reads a file descriptor the caller keeps open.
class FileReader final : public Reader {
  public:
    explicit FileReader(int fd) : fd_(fd) {}
    Result<std::size_t> read(std::span<char> buf) override;

  private:
    int fd_;
};

// Stops a long local read as soon as the context ends.
class contextReader final : public Reader {
  public:
    contextReader(Context ctx, Reader& r) : ctx_(std::move(ctx)), r_(r) {}
    Result<std::size_t> read(std::span<char> buf) override;

  private:
    Context ctx_;
    Reader& r_;
};

// Feeds the image to the transfer command and reports "Helper-Image wird übertragen: …" at the
// first read, then at most once a second and whenever all bytes are sent. A continued transfer
// counts from the bytes already on the NAS, so the figures go on where the last attempt stopped.
class transferReader final : public Reader {
  public:
    transferReader(Context ctx, Reader& r, std::int64_t total, StageFn stage,
                   std::int64_t already = 0)
        : ctx_(std::move(ctx)), r_(r), total_(total), sent_(already), stage_(std::move(stage)) {}
    Result<std::size_t> read(std::span<char> buf) override;
    // Bytes of the image on the NAS so far: those already there and those read since.
    std::int64_t sent() const { return sent_; }

  private:
    Context ctx_;
    Reader& r_;
    std::int64_t total_;
    std::int64_t sent_ = 0;
    std::optional<Clock::time_point> last_;
    StageFn stage_;
};

// The report before the NAS checks and imports the transferred file.
inline constexpr const char* kImportDetail =
    "Das übertragene Image wird geprüft und in Docker importiert. Bitte den Assistenten geöffnet "
    "lassen.";

// The two progress details with figures: megabytes so far rounded down, the total rounded up,
// the percent rounded down.
inline constexpr std::string_view kTransferProgressTemplate =
    "Helper-Image wird übertragen: {sent} von {total} MB ({percent} %).";
inline constexpr std::string_view kDownloadProgressTemplate =
    "Helper-Image wird geladen: {received} von {total} MB ({percent} %).";
sentence transferProgress(std::int64_t sent, std::int64_t total);
sentence downloadProgress(std::int64_t received, std::int64_t total);

}  // namespace qv
