// The image file checked ahead of the installation: one thread per start, each check under a
// context of its own that stop() and an abandoned download end.
#include "images/early_check.hpp"

#include <fcntl.h>
#ifdef __linux__
#include <linux/ioprio.h>
#include <sys/syscall.h>
#endif
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <utility>

#include <openssl/evp.h>

#include "core/fd_read.hpp"
#include "core/hex.hpp"
#include "core/reader.hpp"
#include "images/verified_image.hpp"

namespace qv {
namespace {

constexpr std::size_t kPiece = 32768;
// How far the checking thread stands back from the rest of the process on the processor.
constexpr int kNiceStep = 10;

std::chrono::nanoseconds sinceEpoch(const timespec& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

std::chrono::nanoseconds wallNow() {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return sinceEpoch(t);
}

class seamReader final : public Reader {
  public:
    seamReader(const Context& ctx, int fd, const ImageReadFn& read)
        : ctx_(ctx), fd_(fd), read_(read) {}
    Result<std::size_t> read(std::span<char> buf) override {
        return read_ ? read_(ctx_, fd_, buf) : readSome(fd_, buf);
    }

  private:
    const Context& ctx_;
    int fd_;
    const ImageReadFn& read_;
};

#ifdef __linux__
void setDiskClass(int ioClass, int level) {
    // 0: the calling thread.
    (void)::syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, 0, IOPRIO_PRIO_VALUE(ioClass, level));
}

// The calling thread only: on Linux both the nice value and the disk class belong to a thread.
void lowerOwnPriority() {
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, tid);
    if (errno == 0)
        (void)::setpriority(PRIO_PROCESS, tid, std::min(nice + kNiceStep, 19));
    setDiskClass(IOPRIO_CLASS_IDLE, 0);
}

// The run waits for the check now: the disk at the ordinary class again.
void hurryOwnDisk() {
    setDiskClass(IOPRIO_CLASS_BE, 4);
}

void readSequentially(int fd) {
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
}
#else
// macOS: the calling thread in the background class, processor and disk alike.
void lowerOwnPriority() {
    (void)::setpriority(PRIO_DARWIN_THREAD, 0, PRIO_DARWIN_BG);
}
void hurryOwnDisk() {
    (void)::setpriority(PRIO_DARWIN_THREAD, 0, 0);
}
void readSequentially(int) {}
#endif

}  // namespace

void lowerThreadPriority() {
    lowerOwnPriority();
}

Result<std::string> imageDigest(const Context& ctx, int fd, const ImageReadFn& read,
                                std::optional<std::int64_t> limit) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1)
        return fail("SHA-256 ist nicht verfügbar.");
    seamReader file(ctx, fd, read);
    contextReader reader(ctx, file);
    std::vector<char> buf(kPiece);
    std::int64_t left = limit.value_or(0);
    while (!limit || left > 0) {
        std::span<char> piece(buf);
        if (limit && left < static_cast<std::int64_t>(piece.size()))
            piece = piece.first(static_cast<std::size_t>(left));
        auto n = reader.read(piece);
        if (!n)
            return fail(n.error());
        if (*n == 0) {
            if (limit)
                return fail(Error::system(EIO, "read: the file ended early"));
            break;
        }
        EVP_DigestUpdate(md.get(), piece.data(), *n);
        left -= static_cast<std::int64_t>(*n);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(md.get(), digest, &len);
    return toHex(std::span<const unsigned char>(digest, len));
}

fileStamp stampOf(const struct stat& st) {
    return {st.st_dev,  st.st_ino, st.st_size, sinceEpoch(st.st_mtim), sinceEpoch(st.st_ctim),
            st.st_nlink};
}

earlyCheck::earlyCheck(earlyCheckOptions options) : options_(std::move(options)) {}

void earlyCheck::startFolder(const std::string& root, const std::vector<imageRecord>& records) {
    std::vector<std::shared_ptr<entry>> work;
    for (const imageRecord& r : records) {
        auto e = std::make_shared<entry>();
        e->record = r;
        e->path = (std::filesystem::path(root) / r.File).string();
        work.push_back(std::move(e));
    }
    spawn(std::move(work));
}

void earlyCheck::startFile(const imageRecord& record, int fd) {
    auto e = std::make_shared<entry>();
    e->record = record;
    e->file = uniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    spawn({std::move(e)});
}

void earlyCheck::spawn(std::vector<std::shared_ptr<entry>> work) {
    for (auto& e : work)
        e->cancel = Context::withCancel(stop_);
    {
        std::lock_guard lock(shared_->mu);
        shared_->entries.insert(shared_->entries.end(), work.begin(), work.end());
    }
    auto dropAll = [this, &work] {
        std::lock_guard lock(shared_->mu);
        for (auto& e : work)
            e->state = phase::dropped;
        shared_->cv.notify_all();
    };
    std::lock_guard threads(threadsMu_);
    if (stop_.done()) {
        dropAll();
        return;
    }
    try {
        threads_.emplace_back([this, work] {
            if (options_.lowPriority)
                lowerOwnPriority();
            for (const auto& e : work)
                check(*e, options_.read);
        });
    } catch (const std::system_error&) {
        dropAll();  // no thread: each run checks its file itself
    }
}

void earlyCheck::check(entry& e, const ImageReadFn& read) const {
    uniqueFd file;
    Context ctx;
    {
        std::lock_guard lock(shared_->mu);
        if (e.state != phase::waiting)
            return;
        e.state = phase::running;
        file = std::move(e.file);
        ctx = e.cancel;
    }
    const auto began = wallNow();
    if (file.get() < 0 && !e.path.empty()) {
        // As the installation opens it: no link followed, a named pipe never waited for.
        file = uniqueFd(::open(e.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    }
    std::optional<fileStamp> before, after;
    std::optional<std::string> digest;
    struct stat st {};
    if (file.get() >= 0 && ::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode) &&
        st.st_size == e.record.Bytes && ::lseek(file.get(), 0, SEEK_SET) == 0) {
        before = stampOf(st);
        readSequentially(file.get());
        bool hurried = false;
        const ImageReadFn reads = [&](const Context& at, int fd, std::span<char> buf) {
            if (!hurried && e.hurry.load()) {
                hurried = true;
                hurryOwnDisk();
            }
            return read ? read(at, fd, buf) : readSome(fd, buf);
        };
        if (auto d = imageDigest(ctx, file.get(), reads))
            digest = std::move(*d);
        if (::fstat(file.get(), &st) == 0)
            after = stampOf(st);
    }
    std::lock_guard lock(shared_->mu);
    e.file = std::move(file);
    e.began = began;
    e.before = before;
    e.after = after;
    e.digest = std::move(digest);
    e.state = phase::done;
    shared_->cv.notify_all();
}

std::optional<earlyVerdict> earlyCheck::verdictOf(const entry& e, const struct stat* atPath) const {
    if (!e.before || !e.after || !e.digest || e.file.get() < 0)
        return std::nullopt;
    struct stat now {};
    if (::fstat(e.file.get(), &now) != 0)
        return std::nullopt;
    const fileStamp current = stampOf(now);
    if (!current.sameFile(*e.before) || !e.after->sameFile(*e.before))
        return std::nullopt;
    if (atPath && (!S_ISREG(atPath->st_mode) || !stampOf(*atPath).sameFile(*e.before)))
        return std::nullopt;
    // A file without a name can be reached by no one else; one with a name must have been left
    // alone long enough before its check began that a later write moves its change time.
    if (current.links != 0 && e.before->changed + options_.settle >= e.began)
        return std::nullopt;
    uniqueFd copy(::fcntl(e.file.get(), F_DUPFD_CLOEXEC, 0));
    if (copy.get() < 0)
        return std::nullopt;
    return earlyVerdict{std::move(copy), *e.digest == e.record.SHA256};
}

Result<std::optional<earlyVerdict>> earlyCheck::take(const Context& ctx, const imageRecord& record,
                                                     const struct stat* atPath) {
    const bool folder = atPath != nullptr;
    const std::shared_ptr<shared> sh = shared_;
    const DoneRegistration wake = ctx.onDone([sh] {
        std::lock_guard lock(sh->mu);
        sh->cv.notify_all();
    });
    uniqueFd released;  // declared before the lock: closed after it is let go
    std::unique_lock lock(sh->mu);
    auto& entries = sh->entries;
    auto found = std::find_if(entries.begin(), entries.end(), [&](const auto& e) {
        return e->record == record && e->path.empty() != folder && e->state != phase::dropped;
    });
    if (found == entries.end())
        return std::optional<earlyVerdict>();
    const std::shared_ptr<entry> e = *found;
    if (folder && e->state == phase::waiting) {
        // Not begun yet: the run checks the file itself, and this check never begins.
        e->state = phase::dropped;
        entries.erase(found);
        return std::optional<earlyVerdict>();
    }
    e->hurry = true;
    auto settled = [&] { return e->state == phase::done || e->state == phase::dropped; };
    sh->cv.wait(lock, [&] { return settled() || ctx.done(); });
    // A download serves one run: its check lets go of the file here, so that the file goes
    // with the run's own descriptor.
    auto forget = [&] {
        released = std::move(e->file);
        e->state = phase::dropped;
        entries.erase(std::find(entries.begin(), entries.end(), e));
    };
    if (ctx.done()) {
        if (!folder) {
            e->cancel.cancel();
            sh->cv.wait(lock, settled);
            forget();
        }
        return fail(ctx.err().value_or(Error::cancelled()));
    }
    std::optional<earlyVerdict> verdict = verdictOf(*e, atPath);
    if (!folder)
        forget();
    return verdict;
}

Result<std::string> earlyCheck::digest(const Context& ctx, int fd) const {
    return imageDigest(ctx, fd, options_.read);
}

void earlyCheck::stop() {
    stop_.cancel();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(threadsMu_);
        threads.swap(threads_);
    }
    for (auto& t : threads)
        t.join();
}

}  // namespace qv
