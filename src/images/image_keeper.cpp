// The kept download: one record's part at a time, a background thread that fetches it at low
// priority, and installations that take it over or continue it.
#include "images/image_keeper.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/os_error.hpp"
#include "images/early_check.hpp"

namespace qv {
namespace {

// A descriptor of its own for the kept file; the file itself is shared, never its name (it has
// none).
Result<uniqueFd> duplicate(const uniqueFd& file) {
    const int fd = ::fcntl(file.get(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return fail(osError(errno, "dup"));
    if (::lseek(fd, 0, SEEK_SET) != 0) {
        const int err = errno;
        ::close(fd);
        return fail(osError(err, "seek"));
    }
    return uniqueFd(fd);
}

}  // namespace

imageKeeper::imageKeeper(ProgressFn update, imageKeeperOptions options)
    : update_(std::move(update)), options_(std::move(options)) {}

void imageKeeper::forget(std::unique_lock<std::mutex>& lock) {
    ++generation_;
    if (running_ && background_) {
        cancel_.cancel();
        changed_.wait(lock, [this] { return !running_; });
    }
    if (thread_.joinable()) {
        std::thread done = std::move(thread_);
        lock.unlock();
        done.join();
        lock.lock();
    }
    if (running_)
        return;  // an installation's download: it drops the part itself when it ends
    record_.reset();
    part_ = {};
    complete_ = false;
    detail_ = {};
}

void imageKeeper::prefetch(const imageRecord& record) {
    std::unique_lock lock(mu_);
    if (running_ && !background_)
        return;  // an installation downloads it right now
    if (record_ && *record_ != record)
        forget(lock);
    if (running_ || (record_ && complete_))
        return;
    if (thread_.joinable()) {
        // The last background download has ended: its thread only has to be collected.
        std::thread done = std::move(thread_);
        lock.unlock();
        done.join();
        lock.lock();
        if (running_ || (record_ && complete_))
            return;
    }
    record_ = record;
    running_ = true;
    background_ = true;
    detail_ = downloadStartDetail();
    cancel_ = Context::withCancel(Context::background());
    thread_ = std::thread([this, record, ctx = cancel_] {
        if (options_.lowPriority)
            lowerThreadPriority();
        const DetailFn progress = [this](const sentence& d) {
            std::lock_guard guard(mu_);
            detail_ = d;
            changed_.notify_all();
        };
        const Status st = downloadHelperImage(
            ctx, helperImageURL(options_.download.host, record.Architecture),
            makeHelperImageHTTPClient(options_.download), progress, record, part_);
        std::lock_guard guard(mu_);
        running_ = false;
        background_ = false;
        complete_ = st.has_value();
        changed_.notify_all();
    });
}

void imageKeeper::report(const sentence& detail) {
    {
        std::lock_guard guard(mu_);
        detail_ = detail;
    }
    if (update_)
        update_(runningState(step::download, detail));
}

Result<uniqueFd> imageKeeper::obtain(const Context& ctx, const imageRecord& record) {
    std::unique_lock lock(mu_);
    if (record_ && *record_ != record)
        forget(lock);
    if (running_ && background_) {
        // Taken over where it stands: its reports are the installation's from now on, its
        // latest one first.
        DoneRegistration wake = ctx.onDone([this] { changed_.notify_all(); });
        sentence shown;
        while (running_ && !ctx.done()) {
            if (detail_ != shown) {
                shown = detail_;
                lock.unlock();
                if (update_)
                    update_(runningState(step::download, shown));
                lock.lock();
                continue;
            }
            changed_.wait_for(lock, std::chrono::milliseconds(250));
        }
        if (running_)
            return fail(kDownloadIncomplete);  // the installation ended first
    }
    if (running_)
        return fail(kDownloadIncomplete);
    if (record_ && complete_)
        return duplicate(part_.file);

    // Nothing under way, or the background download failed: one download that continues what
    // was kept.
    record_ = record;
    running_ = true;
    background_ = false;
    const std::uint64_t generation = generation_;
    lock.unlock();
    const Status st = downloadHelperImage(
        ctx, helperImageURL(options_.download.host, record.Architecture),
        makeHelperImageHTTPClient(options_.download), [this](const sentence& d) { report(d); },
        record, part_);
    lock.lock();
    running_ = false;
    changed_.notify_all();
    Result<uniqueFd> out = st ? duplicate(part_.file) : Result<uniqueFd>(fail(st.error()));
    if (generation != generation_) {
        // Dropped meanwhile: the installation keeps its descriptor, nothing else stays.
        record_.reset();
        part_ = {};
        complete_ = false;
        detail_ = {};
    } else {
        complete_ = st.has_value();
    }
    return out;
}

void imageKeeper::drop() {
    std::unique_lock lock(mu_);
    forget(lock);
}

sentence imageKeeper::detail() const {
    std::lock_guard guard(mu_);
    if (running_ && background_ && detail_ == sentence(downloadStartDetail()))
        return kBackgroundDownloadDetail;  // the page's own line until the first figures
    if ((running_ && background_) || (record_ && complete_))
        return detail_;
    return {};
}

PrepareFn imageKeeper::hook() {
    return [this](const Context& ctx, const imageRecord& record) { return obtain(ctx, record); };
}

}  // namespace qv
