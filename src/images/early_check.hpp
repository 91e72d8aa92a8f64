// The image file's SHA-256 checked ahead of the installation, in the background at low priority,
// and the verdict handed to the installation only for the very file it was computed on.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/unique_fd.hpp"
#include "images/image_bundle.hpp"

namespace qv {

// Reads from a descriptor as read(2) does, under the reading check's context; the seam through
// which tests count and hold reads.
using ImageReadFn =
    std::function<Result<std::size_t>(const Context& ctx, int fd, std::span<char> buf)>;

// The SHA-256 of the descriptor's file from where its position stands to its end (with limit:
// exactly that many bytes, a file that ends before is an error), in pieces of 32 KiB through a
// contextReader: the context's error as soon as it ends, a read error unchanged.
[[nodiscard]] Result<std::string> imageDigest(const Context& ctx, int fd,
                                              const ImageReadFn& read = {},
                                              std::optional<std::int64_t> limit = std::nullopt);

// The calling thread yields the processor and the disk to the rest of the process.
void lowerThreadPriority();

// What fstat tells of a file that every write, truncation or replacement changes.
struct fileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::chrono::nanoseconds modified{0};
    std::chrono::nanoseconds changed{0};
    nlink_t links = 0;

    // Links are left out: a name added or removed leaves the content as it was.
    bool sameFile(const fileStamp& o) const {
        return device == o.device && inode == o.inode && size == o.size && modified == o.modified &&
               changed == o.changed;
    }
};
fileStamp stampOf(const struct stat& st);

// A verdict the installation may take over: a duplicate of the checked descriptor, and whether
// the file's digest is the record's.
struct earlyVerdict {
    uniqueFd file;
    bool matches = false;
};

struct earlyCheckOptions {
    ImageReadFn read;  // empty: read(2)
    // A file changed this shortly before its check began may be written again within the same
    // tick of the file system's clock, its times unmoved: such a verdict is not taken over.
    std::chrono::nanoseconds settle = std::chrono::seconds(2);
    // The checking thread yields the processor and the disk to everything else.
    bool lowPriority = true;
};

// Owns the checking threads; each check ends within one piece once stopped.
class earlyCheck {
  public:
    explicit earlyCheck(earlyCheckOptions options = {});
    ~earlyCheck() { stop(); }
    earlyCheck(const earlyCheck&) = delete;
    earlyCheck& operator=(const earlyCheck&) = delete;

    // Checks the image folder's file of every record, one after the other, on a thread of its
    // own. A file that is missing, not regular or of the wrong size is left to the installation.
    void startFolder(const std::string& root, const std::vector<imageRecord>& records);
    // Checks an open file that the prepare hook supplied for the record, on a thread of its own.
    void startFile(const imageRecord& record, int fd);

    // The verdict for the record's file when it is provably that file, unchanged since its check
    // began; none when the installation has to check it itself. A check still running is
    // awaited; when ctx ends first, its error. atPath is what lstat tells of the image folder's
    // path now; null for a file that startFile was given, whose check is then also ended and
    // released, so that the file goes with the installation's own descriptor.
    [[nodiscard]] Result<std::optional<earlyVerdict>> take(const Context& ctx,
                                                           const imageRecord& record,
                                                           const struct stat* atPath);

    // imageDigest through this checker's reads.
    [[nodiscard]] Result<std::string> digest(const Context& ctx, int fd) const;

    // Ends every check and joins its thread; idempotent.
    void stop();

  private:
    enum class phase { waiting, running, done, dropped };
    struct entry {
        imageRecord record;
        std::string path;  // empty for a file startFile was given
        uniqueFd file;
        Context cancel;
        phase state = phase::waiting;
        std::atomic<bool> hurry = false;  // a run awaits it: the disk's idle class is left
        std::chrono::nanoseconds began{0};
        std::optional<fileStamp> before, after;
        std::optional<std::string> digest;
    };
    struct shared {
        std::mutex mu;
        std::condition_variable cv;
        std::vector<std::shared_ptr<entry>> entries;
    };

    void spawn(std::vector<std::shared_ptr<entry>> work);
    void check(entry& e, const ImageReadFn& read) const;
    std::optional<earlyVerdict> verdictOf(const entry& e, const struct stat* atPath) const;

    const earlyCheckOptions options_;
    const Context stop_ = Context::withCancel(Context::background());
    const std::shared_ptr<shared> shared_ = std::make_shared<shared>();
    std::mutex threadsMu_;
    std::vector<std::thread> threads_;
};

}  // namespace qv
