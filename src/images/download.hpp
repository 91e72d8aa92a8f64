// Downloading the helper image over HTTPS from the maker's download host.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/progress.hpp"
#include "images/image_bundle.hpp"

namespace qv {

// How the client reaches the download host. The defaults are the product's; tests point the
// connection at a local server and trust their own certificate authority.
struct DownloadOptions {
    // Host (with a port only if one is to be written in the URL) used for the request URL and
    // as the only host the redirect rule accepts.
    std::string host;
    // "address:port" to connect to instead of the host's own address and port 443; empty: none.
    std::string connectTo;
    // PEM file of the certificate authorities to trust instead of the system trust store.
    std::string caFile;
    // Folder for the temporary file; empty: the system's folder for temporary files.
    std::string tempDir;
    // A download that receives no byte for this long ends (connecting included); one that keeps
    // making progress runs as long as it needs. Whole seconds: the transfer library counts so.
    std::chrono::seconds stall = std::chrono::seconds(60);
};

// The product's settings: the build's download host, the system trust store, 60 seconds.
DownloadOptions defaultDownloadOptions();

// The settings of one download's HTTPS client; a new one is made for every download.
struct helperImageHTTPClient {
    DownloadOptions options;
};
helperImageHTTPClient makeHelperImageHTTPClient(DownloadOptions options = defaultDownloadOptions());

// "https://<host>/downloads/helper-images/<helper version>/linux-<architecture>.tar.gz"
std::string helperImageURL(std::string_view host, std::string_view architecture);

// True when a redirect to url may be followed after requestsMade requests of this chain.
bool redirectAllowed(std::string_view url, int requestsMade, std::string_view downloadHost);

// The message of a download that ended before its whole, verified content had arrived.
inline constexpr const char* kDownloadIncomplete =
    "Das geladene Helper-Image ist unvollständig oder seine Prüfsumme stimmt nicht. Bitte den "
    "Download erneut starten.";

// The first report of every download: "Das fertige Helper-Image wird von <site> geladen …".
std::string downloadStartDetail();

// The last report of a download that brought the whole image and proved it.
inline constexpr const char* kDownloadCompleteDetail =
    "Das Helper-Image wurde vollständig geladen und seine Prüfsumme bestätigt.";

using DetailFn = std::function<void(const sentence& detail)>;

// A new file in folder, owner-only, open for reading and writing, that has no name: made
// unnamed where the system and file system can (O_TMPFILE), else named and removed at once.
[[nodiscard]] Result<uniqueFd> unnamedTemporaryFile(const std::string& folder);

// What the downloads of one record have brought so far: an owner-only file without a name,
// written from its first byte on, and how many of its bytes arrived. kept == the record's bytes
// only after a download whose whole content had the record's size and digest.
struct imagePart {
    uniqueFd file;
    std::int64_t kept = 0;
};

// Downloads the record's image into part, continuing what it holds: the rest is asked for with
// "Range: bytes=<kept>-". An answer that is not exactly that rest, or a whole that does not have
// the record's size and digest after a continuation, is fetched once more from the first byte.
// On failure part keeps what arrived (nothing of a body that proved wrong); progress counts
// from what was kept.
[[nodiscard]] Status downloadHelperImage(const Context& ctx, const std::string& url,
                                         const helperImageHTTPClient& client,
                                         const DetailFn& progress, const imageRecord& record,
                                         imagePart& part);

// Downloads the record's image into a new owner-only temporary file without a name, hashing it
// while writing; returns its open descriptor (read and write). The file goes with the descriptor,
// so nothing is left behind on any end, not even on SIGKILL.
[[nodiscard]] Result<uniqueFd> downloadHelperImage(const Context& ctx, const std::string& url,
                                                   const helperImageHTTPClient& client,
                                                   const DetailFn& progress,
                                                   const imageRecord& record);

// The download hook start-up stores as the bundle's prepare function; it reports its progress
// under the phase "Herunterladen" through update.
PrepareFn makeDownloadHook(ProgressFn update);
PrepareFn makeDownloadHook(ProgressFn update, DownloadOptions options);

}  // namespace qv
