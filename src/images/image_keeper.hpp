// The downloaded helper image as the assistant keeps it while it runs: fetched in the background
// once the NAS's processor is known, continued where a cut download stopped, and taken over by
// every installation of the same processor, so that nothing is downloaded twice.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/progress.hpp"
#include "images/download.hpp"
#include "images/image_bundle.hpp"

namespace qv {

// The one line the page shows while the image is fetched in the background, before its figures.
inline constexpr const char* kBackgroundDownloadDetail =
    "Das Helper-Image wird im Hintergrund geladen, während du die Ordner wählst.";

struct imageKeeperOptions {
    DownloadOptions download = defaultDownloadOptions();
    // The background download's thread yields the processor and the disk to everything else.
    bool lowPriority = true;
};

// Holds at most one record's download: its part (owner-only, without a name, so it goes with
// the process however the process ends), whether it is complete, and the download under way.
class imageKeeper {
  public:
    // update receives the "Herunterladen" reports of a download an installation waits for.
    explicit imageKeeper(ProgressFn update, imageKeeperOptions options = {});
    ~imageKeeper() { drop(); }
    imageKeeper(const imageKeeper&) = delete;
    imageKeeper& operator=(const imageKeeper&) = delete;

    // Starts the record's download in the background unless it is complete or under way; what
    // is kept of another record is dropped first. A failed background download stays silent:
    // the part it brought is continued by the next download.
    void prefetch(const imageRecord& record);

    // The complete, verified-while-written image of the record, as a new descriptor of the kept
    // file (read from its first byte). A background download is taken over where it stands and
    // awaited; when there is none, or it failed, one download continues what was kept. The
    // installation's context bounds the wait and the download.
    [[nodiscard]] Result<uniqueFd> obtain(const Context& ctx, const imageRecord& record);

    // Ends a background download and forgets every byte of the image; the files are gone once
    // the last descriptor an installation may still hold closes. Idempotent.
    void drop();

    // The line for the page while a background download runs or its result is kept: its latest
    // report; empty when there is nothing to tell.
    sentence detail() const;

    // obtain as the bundle's prepare function.
    PrepareFn hook();

  private:
    void forget(std::unique_lock<std::mutex>& lock);
    void report(const sentence& detail);

    const ProgressFn update_;
    const imageKeeperOptions options_;

    mutable std::mutex mu_;
    std::condition_variable changed_;
    std::optional<imageRecord> record_;  // whose image the part holds
    imagePart part_;                     // while running_, only the running download touches it
    bool running_ = false;
    bool background_ = false;  // the running download is the background one
    bool complete_ = false;
    sentence detail_;
    std::uint64_t generation_ = 0;  // renewed by every drop: a download of an older one is void
    Context cancel_ = Context::withCancel(Context::background());
    std::thread thread_;
};

}  // namespace qv
