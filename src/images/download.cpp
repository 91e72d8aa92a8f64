// The helper image download over HTTPS: own redirect rule, write and hash in one pass into an
// owner-only temporary file that has no name, so that it never outlives the process.
#include "images/download.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <openssl/evp.h>

#include "core/hex.hpp"
#include "core/os_error.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "images/verified_image.hpp"

namespace qv {
namespace {

constexpr const char* kNotLoaded =
    "Das Helper-Image konnte nicht geladen werden. Bitte die Internetverbindung prüfen und erneut "
    "versuchen.";
constexpr const char* kRedirectRefused =
    "Der Image-Download wurde an eine unerwartete Adresse weitergeleitet.";
constexpr const char* kNotComplete =
    "Die Homepage liefert kein vollständiges Helper-Image. Bitte später erneut versuchen.";
constexpr const char* kNoTempFile =
    "Für den Image-Download konnte keine temporäre Datei angelegt werden. Bitte freien Speicher "
    "prüfen.";
constexpr const char* kIncomplete = kDownloadIncomplete;

// Typed long because curl_easy_setopt reads its numeric options from variadic arguments as long;
// an int here would be read wrongly where the two sizes differ.
constexpr long kPiece = 32768;

// The once_flag makes concurrent first downloads wait for a single initialisation of libcurl
// instead of each starting their own.
void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The size test comes first so that indexing the colon position stays in range. The colon must
// follow the name directly, so "Location-X: a" is not taken for "location".
bool headerNamed(std::string_view line, std::string_view name) {
    return line.size() > name.size() && line[name.size()] == ':' &&
           equalsIgnoringAsciiCase(line.substr(0, name.size()), name);
}

using UrlPtr = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// An absent part, such as the port of a URL that names none, gives nullopt. libcurl allocates the
// text, so it is copied and then released with curl_free.
std::optional<std::string> urlPart(CURLU* u, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(u, part, &text, 0) != CURLUE_OK)
        return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
}

// Resolves a Location value against the URL it came from.
std::optional<std::string> resolveLocation(const std::string& base, const std::string& location) {
    UrlPtr u(curl_url(), curl_url_cleanup);
    if (!u ||
        curl_url_set(u.get(), CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
        curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
            CURLUE_OK) {
        return std::nullopt;
    }
    return urlPart(u.get(), CURLUPART_URL);
}

// The order is the option, then a non-empty TMPDIR, then /tmp. A TMPDIR that is set but empty
// counts as unset.
std::string temporaryFolder(const DownloadOptions& o) {
    if (!o.tempDir.empty())
        return o.tempDir;
    const char* env = std::getenv("TMPDIR");
    if (env && *env)
        return env;
    return "/tmp";
}

// The library's own sockets are not close-on-exec; ours are, like every descriptor of the
// assistant.
curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* address) {
    // Setting the flag in the socket call itself leaves no moment in which a child process started
    // by another thread could inherit the descriptor.
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Wakes the transfer loop when the context ends; safe against the loop having finished.
struct Waker {
    // Guards multi, so that a wake either finishes before detach returns or finds a null pointer;
    // the handle is never used after its cleanup.
    std::mutex mu;
    CURLM* multi = nullptr;
    void wake() {
        std::lock_guard lock(mu);
        if (multi)
            curl_multi_wakeup(multi);
    }
    void detach() {
        std::lock_guard lock(mu);
        multi = nullptr;
    }
};

// State of one request of the chain and, once accepted, of the body being saved into the part.
struct Exchange {
    enum class Outcome { NoResponse, Redirect, NotComplete, WrongRest, NoTempFile, Accepted };

    Exchange(const imageRecord& r, const DetailFn& p, std::string f, imagePart& into)
        : record(r), progress(p), folder(std::move(f)), part(into) {}

    const imageRecord& record;
    const DetailFn& progress;
    std::string folder;
    imagePart& part;

    Outcome outcome = Outcome::NoResponse;
    bool headersDone = false;
    std::optional<std::int64_t> declaredLength;
    std::optional<std::string> contentRange;
    std::string location;
    CURL* easy = nullptr;

    EVP_MD_CTX* sha = nullptr;
    // The byte the request asked to begin with (0: the whole file), and where the accepted body
    // began: a server that answers a continuation with the whole file starts again at 0.
    std::int64_t from = 0;
    std::int64_t began = 0;
    std::int64_t received = 0;  // bytes of the file written and hashed, counted from its start
    bool bodyFailed = false;
    bool tooLong = false;
    std::optional<Clock::time_point> last;

    void startResponse() {
        declaredLength.reset();
        contentRange.reset();
        location.clear();
    }

    // The whole file from its first byte: the part is emptied and hashing starts afresh.
    bool restartAtZero() {
        if (part.file.get() >= 0 && ::ftruncate(part.file.get(), 0) != 0)
            return false;
        part.kept = 0;
        received = 0;
        began = 0;
        return EVP_DigestInit_ex(sha, EVP_sha256(), nullptr) == 1;
    }

    // Decides at the end of the headers whether the body is read at all.
    bool decide() {
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 100 && status < 200) {
            startResponse();
            return true;  // an interim answer; the real one follows
        }
        headersDone = true;
        bool redirect =
            status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
        if (redirect && !location.empty()) {
            outcome = Outcome::Redirect;
            return false;
        }
        if (from > 0 && status == 206) {
            // Exactly the rest that was asked for, of a file of the record's size.
            const std::string expected = "bytes " + std::to_string(from) + "-" +
                                         std::to_string(record.Bytes - 1) + "/" +
                                         std::to_string(record.Bytes);
            if (!contentRange || *contentRange != expected ||
                (declaredLength && *declaredLength != record.Bytes - from)) {
                outcome = Outcome::WrongRest;
                return false;
            }
            outcome = Outcome::Accepted;
            return true;
        }
        if (status != 200 || (declaredLength && *declaredLength != record.Bytes)) {
            outcome = from > 0 ? Outcome::WrongRest : Outcome::NotComplete;
            return false;
        }
        if (part.file.get() < 0) {
            auto made = unnamedTemporaryFile(folder);
            if (!made) {
                outcome = Outcome::NoTempFile;
                return false;
            }
            part.file = std::move(*made);
        }
        if (!restartAtZero()) {
            outcome = Outcome::NoTempFile;
            return false;
        }
        outcome = Outcome::Accepted;
        return true;
    }

    bool header(std::string_view line) {
        if (headersDone)
            return true;  // trailers of a chunked body
        if (line.starts_with("HTTP/")) {
            startResponse();
            return true;
        }
        if (trimBlanksAndLineEnds(line).empty())
            return decide();
        if (headerNamed(line, "content-length")) {
            std::string value(trimBlanksAndLineEnds(line.substr(15)));
            char* end = nullptr;
            errno = 0;
            long long n = std::strtoll(value.c_str(), &end, 10);
            if (errno == 0 && end && *end == '\0' && !value.empty())
                declaredLength = n;
            else
                declaredLength = -1;
        } else if (headerNamed(line, "content-range")) {
            contentRange = std::string(trimBlanksAndLineEnds(line.substr(14)));
        } else if (headerNamed(line, "location")) {
            location = std::string(trimBlanksAndLineEnds(line.substr(9)));
        }
        return true;
    }

    // One piece of the body, limited to bytes + 1 in total: written, hashed and reported.
    bool body(const char* data, std::size_t size) {
        if (outcome != Outcome::Accepted)
            return false;
        std::int64_t room = record.Bytes + 1 - received;
        std::size_t take =
            std::min<std::size_t>(size, static_cast<std::size_t>(std::max<std::int64_t>(room, 0)));
        std::size_t off = 0;
        while (off < take) {
            // At its own offset: a descriptor shared with a reader keeps its position.
            ssize_t n = ::pwrite(part.file.get(), data + off, take - off,
                                 static_cast<off_t>(received) + static_cast<off_t>(off));
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                bodyFailed = true;
                break;
            }
            off += static_cast<std::size_t>(n);
        }
        EVP_DigestUpdate(sha, data, off);
        received += static_cast<std::int64_t>(off);
        if (bodyFailed)
            return false;
        auto now = Clock::now();
        if (!last || now - *last >= std::chrono::seconds(1) || received == record.Bytes) {
            last = now;
            if (progress)
                progress(downloadProgress(received, record.Bytes));
        }
        if (received > record.Bytes) {
            bodyFailed = true;  // too long: reading the extra byte is what shows it
            tooLong = true;
            return false;
        }
        return true;
    }
};

// Hashes the first n bytes the part holds, for a download that continues after them.
bool hashKept(const Context& ctx, int fd, std::int64_t n, EVP_MD_CTX* sha) {
    std::vector<char> buf(static_cast<std::size_t>(kPiece));
    for (std::int64_t at = 0; at < n;) {
        if (ctx.done())
            return false;
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(kPiece, n - at));
        const ssize_t got = ::pread(fd, buf.data(), want, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        EVP_DigestUpdate(sha, buf.data(), static_cast<std::size_t>(got));
        at += got;
    }
    return true;
}

// libcurl passes the Exchange set as HEADERDATA and text without a terminating zero, hence the
// explicit length. Returning fewer bytes than were offered makes it abort the transfer; 0 is used
// for that.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* x = static_cast<Exchange*>(user);
    return x->header(std::string_view(data, size * count)) ? size * count : 0;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* x = static_cast<Exchange*>(user);
    return x->body(data, size * count) ? size * count : 0;
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// Runs one request to its end or until the context ends; the transfer's own result.
CURLcode perform(const Context& ctx, CURL* easy) {
    // Declared before the waker and its registration, so it is destroyed after them.
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!multi)
        return CURLE_OUT_OF_MEMORY;
    // Shared with the callback, which may still hold it after this function has returned.
    auto waker = std::make_shared<Waker>();
    waker->multi = multi.get();
    DoneRegistration wake = ctx.onDone([waker] { waker->wake(); });
    curl_multi_add_handle(multi.get(), easy);
    // Stays in place when the context ends the loop or no transfer result arrives, so neither can
    // pass for success.
    CURLcode result = CURLE_ABORTED_BY_CALLBACK;
    for (;;) {
        if (ctx.done())
            break;
        int running = 0;
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
            result = CURLE_RECV_ERROR;
            break;
        }
        int left = 0;
        bool finished = false;
        // The transfer's own result is delivered only through this message queue;
        // curl_multi_perform reports just the state of the multi handle.
        while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
            if (msg->msg == CURLMSG_DONE) {
                result = msg->data.result;
                finished = true;
            }
        }
        if (finished || running == 0)
            break;
        // Sleeps until there is socket activity, a wakeup or one second has passed. A wakeup sent
        // just before the call is not lost: it makes this poll return at once.
        if (curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr) != CURLM_OK) {
            result = CURLE_RECV_ERROR;
            break;
        }
    }
    // The order matters: first end the registration, then detach, so that a late callback finds
    // null, and only then take the easy handle out, before the multi handle is cleaned up here and
    // the easy handle by the caller.
    wake.reset();
    waker->detach();
    curl_multi_remove_handle(multi.get(), easy);
    return result;
}

}  // namespace

Result<uniqueFd> unnamedTemporaryFile(const std::string& folder) {
#ifdef O_TMPFILE
    // O_EXCL: the file can never be given a name afterwards either.
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd >= 0)
        return uniqueFd(fd);
#endif
    std::string name = folder + "/quorvia-helper-image-XXXXXX.tar.gz";
    uniqueFd named(::mkostemps(name.data(), 7, O_CLOEXEC));
    if (named.get() < 0) {
        const int err = errno;
        return fail(osError(err));
    }
    if (::unlink(name.c_str()) != 0) {
        const int err = errno;
        return fail(osError(err));
    }
    return named;
}

std::string downloadStartDetail() {
    return "Das fertige Helper-Image wird von " + std::string(settings::siteName) +
           " geladen und anschließend geprüft.";
}

DownloadOptions defaultDownloadOptions() {
    DownloadOptions o;
    o.host = std::string(settings::downloadHost);
    return o;
}

helperImageHTTPClient makeHelperImageHTTPClient(DownloadOptions options) {
    return helperImageHTTPClient{std::move(options)};
}

std::string helperImageURL(std::string_view host, std::string_view architecture) {
    std::string url = "https://";
    url += host;
    url += "/downloads/helper-images/";
    url += settings::helperVersion;
    url += "/linux-";
    url += architecture;
    url += ".tar.gz";
    return url;
}

// Allows at most three requests per chain: after the first and the second answer requestsMade is 1
// and 2 and a redirect may be followed; after the third it is 3 and the redirect is refused.
bool redirectAllowed(std::string_view url, int requestsMade, std::string_view downloadHost) {
    if (requestsMade >= 3)
        return false;
    UrlPtr u(curl_url(), curl_url_cleanup);
    std::string text(url);
    if (!u ||
        curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return false;
    }
    auto scheme = urlPart(u.get(), CURLUPART_SCHEME);
    auto host = urlPart(u.get(), CURLUPART_HOST);
    // Keeps the chain on HTTPS from start to end; a URL without a host is refused as well.
    if (!scheme || *scheme != "https" || !host)
        return false;
    // The host part as written: with a port only when the URL names one.
    if (auto port = urlPart(u.get(), CURLUPART_PORT))
        *host += ":" + *port;
    // An exact comparison, so a URL that spells out ":443" matches only if downloadHost is written
    // with that port too.
    return *host == downloadHost;
}

namespace {

// How one round of requests (the redirect chain up to the body) ended.
enum class roundEnd { done, again, failed };

// One request's handle and the list of its connect-to rule, which must live as long as it.
struct request {
    std::unique_ptr<CURL, CurlDeleter> easy;
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> connectTo{nullptr,
                                                                          curl_slist_free_all};
};

// A GET of url over HTTPS only, no redirect followed by the library, its headers and body going
// to x; none when no handle can be made.
std::optional<request> makeRequest(const std::string& url, const DownloadOptions& o, Exchange& x) {
    request r;
    r.easy.reset(curl_easy_init());
    if (!r.easy)
        return std::nullopt;
    CURL* c = r.easy.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // A proxy's answer to CONNECT is not the download host's answer.
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, openSocket);
    // No limit on the whole exchange: a slow line that keeps delivering finishes, one that
    // delivers nothing for the stall time ends.
    const long stall = std::max<long>(1, static_cast<long>(o.stall.count()));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, stall);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, stall);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kPiece);
    const std::string userAgent = "Quorvia-Helper-Setup/" + std::string(settings::version);
    curl_easy_setopt(c, CURLOPT_USERAGENT, userAgent.c_str());
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!o.caFile.empty())
        curl_easy_setopt(c, CURLOPT_CAINFO, o.caFile.c_str());
    const std::string range = std::to_string(x.from) + "-";
    if (x.from > 0)
        curl_easy_setopt(c, CURLOPT_RANGE, range.c_str());
    if (!o.connectTo.empty()) {
        // Only requests to the download host itself are sent elsewhere.
        std::string rule =
            o.host + (o.host.find(':') == std::string::npos ? ":443" : "") + ":" + o.connectTo;
        r.connectTo.reset(curl_slist_append(nullptr, rule.c_str()));
        curl_easy_setopt(c, CURLOPT_CONNECT_TO, r.connectTo.get());
    }
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
    return r;
}

// Sends the request, its answer going to x afresh; the transfer's own result.
CURLcode send(const Context& ctx, const request& r, Exchange& x) {
    x.outcome = Exchange::Outcome::NoResponse;
    x.headersDone = false;
    x.easy = r.easy.get();
    x.startResponse();
    const CURLcode result = perform(ctx, r.easy.get());
    x.easy = nullptr;
    return result;
}

// An accepted body at its end: the whole file with the record's size and digest, or once more
// from the first byte, or a failure. What arrived of a body that may still be right stays for
// the next attempt to continue.
roundEnd judgeBody(const Context& ctx, CURLcode result, Exchange& x, Error& failure) {
    const imageRecord& record = x.record;
    if (x.tooLong) {
        x.part.kept = 0;  // a body that proved wrong is not continued
        failure = Error(kIncomplete);
        return roundEnd::failed;
    }
    x.part.kept = std::min(x.received, record.Bytes);
    if (result != CURLE_OK || x.bodyFailed || ctx.done() || x.received != record.Bytes) {
        failure = Error(kIncomplete);
        return roundEnd::failed;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(x.sha, digest, &len);
    if (toHex(std::span<const unsigned char>(digest, len)) == record.SHA256)
        return roundEnd::done;
    x.part.kept = 0;
    // A continued whole that does not verify: its kept start was not this file's.
    if (x.began > 0)
        return roundEnd::again;
    failure = Error(kIncomplete);
    return roundEnd::failed;
}

// One request chain: from the part's kept bytes on (a continuation) or from the first byte,
// following the redirects the rule allows.
roundEnd fetchRound(const Context& ctx, const std::string& url, const DownloadOptions& o,
                    Exchange& x, Error& failure) {
    const auto failWith = [&](const char* message) {
        failure = Error(message);
        return roundEnd::failed;
    };
    std::string current = url;
    for (int requests = 0;; ++requests) {
        auto r = makeRequest(current, o, x);
        if (!r)
            return failWith(kNotLoaded);
        const CURLcode result = send(ctx, *r, x);
        switch (x.outcome) {
            case Exchange::Outcome::NoResponse:
                return failWith(kNotLoaded);
            case Exchange::Outcome::NotComplete:
                return failWith(kNotComplete);
            case Exchange::Outcome::NoTempFile:
                return failWith(kNoTempFile);
            case Exchange::Outcome::WrongRest:
                // Not the rest that was asked for: the whole file once more.
                x.part.kept = 0;
                return roundEnd::again;
            case Exchange::Outcome::Redirect: {
                auto next = resolveLocation(current, x.location);
                if (!next || !redirectAllowed(*next, requests + 1, o.host))
                    return failWith(kRedirectRefused);
                current = *next;
                continue;
            }
            case Exchange::Outcome::Accepted:
                break;
        }
        return judgeBody(ctx, result, x, failure);
    }
}

}  // namespace

Status downloadHelperImage(const Context& ctx, const std::string& url,
                           const helperImageHTTPClient& client, const DetailFn& progress,
                           const imageRecord& record, imagePart& part) {
    globalInit();
    const DownloadOptions& o = client.options;
    if (progress)
        progress(downloadStartDetail());
    {
        UrlPtr u(curl_url(), curl_url_cleanup);
        if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
            return fail("Die Download-Adresse des Helper-Images ist ungültig.");
        }
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!sha)
        return fail(kNotLoaded);
    if (part.file.get() < 0 || part.kept < 0 || part.kept >= record.Bytes)
        part.kept = 0;

    // At most two rounds: a continuation, and the whole file when that went wrong.
    for (int round = 0;; ++round) {
        if (EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1)
            return fail(kNotLoaded);
        Exchange x(record, progress, temporaryFolder(o), part);
        x.sha = sha.get();
        if (part.kept > 0 && !hashKept(ctx, part.file.get(), part.kept, sha.get())) {
            if (ctx.done())
                return fail(kIncomplete);
            part.kept = 0;
            if (EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1)
                return fail(kNotLoaded);
        }
        x.from = x.began = x.received = part.kept;
        Error failure("");
        switch (fetchRound(ctx, url, o, x, failure)) {
            case roundEnd::done:
                if (progress) {
                    progress(kDownloadCompleteDetail);
                }
                return {};
            case roundEnd::failed:
                return fail(std::move(failure));
            case roundEnd::again:
                if (round > 0 || ctx.done())
                    return fail(kIncomplete);
                continue;
        }
    }
}

Result<uniqueFd> downloadHelperImage(const Context& ctx, const std::string& url,
                                     const helperImageHTTPClient& client, const DetailFn& progress,
                                     const imageRecord& record) {
    imagePart part;
    if (auto st = downloadHelperImage(ctx, url, client, progress, record, part); !st)
        return fail(st.error());
    return std::move(part.file);
}

PrepareFn makeDownloadHook(ProgressFn update) {
    return makeDownloadHook(std::move(update), defaultDownloadOptions());
}

PrepareFn makeDownloadHook(ProgressFn update, DownloadOptions options) {
    return [update = std::move(update), options = std::move(options)](
               const Context& ctx, const imageRecord& record) -> Result<uniqueFd> {
        std::string url = helperImageURL(options.host, record.Architecture);
        helperImageHTTPClient client = makeHelperImageHTTPClient(options);
        DetailFn progress = [&update](const sentence& detail) {
            if (update)
                update(runningState(step::download, detail));
        };
        return downloadHelperImage(ctx, url, client, progress, record);
    };
}

}  // namespace qv
