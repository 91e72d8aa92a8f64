// Raw bytes from the loopback listener, up to eight requests on one connection: the server's own
// request reader with the server's limits, then the guard and the routes of a real session whose
// NAS side is a recording stand-in. Every answer must be one of the guard's, the page files' or the
// routes' defined answers, and nothing may be printed. The session's network search is its own,
// which sends nothing: the fuzzer may ask for it without reaching the machine's networks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/embedded.hpp"
#include "fuzz/fuzz_common.hpp"
#include "http/request_reader.hpp"
#include "http/server.hpp"
#include "nas/dial.hpp"
#include "session/handler.hpp"
#include "session/nas_work.hpp"
#include "session/session.hpp"

namespace {

using qvfuzz::broken;
using qvfuzz::catalogKeys;

// The seeds and the dictionary carry the host and the bearer value derived from this token
// (HMAC-SHA256 of "quorvia-bearer"), so the fuzzer gets past the guard.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr const char* kHost = "127.0.0.1:45678";

// The NAS: answers the discovery, the daemon check, the share and folder listings and the
// real-path checks with what a small UGREEN NAS prints, and refuses everything else.
class recordingNas final : public qv::remote {
  public:
    qv::RunResult Run(const qv::Context&, std::string_view command, std::string_view) override {
        ++commands;
        if (closed)
            return {"", qv::Error::connectionLost("closed")};
        auto ok = [](std::string out) { return qv::RunResult{std::move(out), std::nullopt}; };
        if (command.find("command -v docker") != std::string_view::npos)
            return ok("/usr/bin/docker\nx86_64\n");
        if (command.find(" info --format") != std::string_view::npos)
            return ok("24.0.7\n");
        if (command.starts_with("for p in /volume") || command.starts_with("for p in /share/*"))
            return ok(std::string(
                "/volume1/Filme\0/volume1/Serien\0/volume1/docker\0/share/A_DATA\0", 60));
        if (command.starts_with("[ -d '/volume1/Filme'"))
            return ok("/volume1/Filme\n/volume1/Filme\n");
        if (command.starts_with("for p in '/volume1/Filme'/*"))
            return ok(std::string(
                "/volume1/Filme/Beta\0/volume1/Filme/alpha\0/volume1/Filme/Ärger\0", 62));
        return {"", qv::Error::exitStatus(1, "exit 1")};
    }
    void Close() override { closed = true; }
    int commands = 0;
    bool closed = false;
};

// The real discovery and folder listing against the recordingNas; the sign-in checks the input
// and the host key as dialNAS does, and the installation only reports.
class fuzzNasWork final : public qv::realNasWork {
  public:
    explicit fuzzNasWork(int& installs) : installs_(installs) {}
    qv::Result<qv::RemotePtr> dial(const qv::Context&, const qv::connectionInput& in,
                                   const std::string&) override {
        if (auto v = qv::validateConnection(in); !v)
            return std::unexpected(v.error());
        const std::string known = "SHA256:" + std::string(43, 'A');
        if (in.Fingerprint != known)
            return std::unexpected(qv::Error::hostKeyTrust(known, !in.Fingerprint.empty()));
        return std::make_shared<recordingNas>();
    }
    qv::Status install(const qv::Context&, const qv::connectedNas&, const qv::installPlan&,
                       std::string_view, const qv::ProgressFn& update) override {
        ++installs_;
        update(qv::progress{});
        return {};
    }

  private:
    int& installs_;
};

std::unique_ptr<qv::session> makeApp(int& installs, int& shutdowns) {
    auto a = std::make_unique<qv::session>(kToken, kHost, "/nonexistent/known_hosts",
                                           std::make_shared<fuzzNasWork>(installs));
    a->shutdown = [&shutdowns] { ++shutdowns; };
    return a;
}

bool hasSecurityHeaders(const qv::httpResponse& w) {
    return w.header("Cache-Control") == "no-store" &&
           w.header("X-Content-Type-Options") == "nosniff" &&
           w.header("Referrer-Policy") == "no-referrer" &&
           w.header("Content-Security-Policy") == qv::kContentSecurityPolicy;
}

void checkPlain(const qv::httpResponse& w) {
    static const std::set<std::pair<int, std::string>> answers = {
        {400, "400 Bad Request"},
        {403, "Ungültige lokale Adresse"},
        {403, "Fremde Herkunft"},
        {401, "Lokale Sitzung fehlt. Bitte den Assistenten neu öffnen."},
        {403, "Lokale Herkunft fehlt"},
        {404, "404 page not found"},
        {405, "Nicht erlaubt"},
        {416, "invalid range: failed to overlap"},
        {416, "invalid range"},
    };
    if (!w.body.ends_with('\n') ||
        !answers.contains({w.status, w.body.substr(0, w.body.size() - 1)})) {
        broken("plain answer not among the defined ones");
    }
}

void checkJson(const qv::httpResponse& w) {
    const auto doc = nlohmann::json::parse(w.body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !w.body.ends_with('\n'))
        broken("JSON answer that is no JSON object");
    auto only = [&](std::initializer_list<const char*> keys) {
        if (doc.size() != keys.size())
            return false;
        for (const char* k : keys) {
            if (!doc.contains(k))
                return false;
        }
        return true;
    };
    // The kinds of failure the page tells apart.
    static const std::set<std::string> kinds = {"trust",   "port",       "folder", "connection",
                                                "ssh-off", "time-limit", "failure"};
    switch (w.status) {
        case 200:
            if (only({"version", "platform", "prebuilt", "downloadImage"}) ||
                doc.contains("phase") || (only({"closed"}) && doc["closed"] == true) ||
                (only({"folders"}) && doc["folders"].is_array()) ||
                ((only({"connected", "folders"}) ||
                  (only({"connected", "folders", "imageFetch"}) && doc["imageFetch"] == true)) &&
                 doc["connected"] == true) ||
                (only({"forgotten"}) && doc["forgotten"].is_number_unsigned())) {
                return;
            }
            break;
        case 202:
            if (only({"started"}) && doc["started"] == true)
                return;
            break;
        case 400: {
            // A sentence without values is a catalog key itself; one with values comes with its
            // template, the catalog key, and the values the page fills in.
            const bool known = doc.contains("kind") && doc["kind"].is_string() &&
                               kinds.contains(doc["kind"].get<std::string>());
            if (known && only({"error", "kind"}) && doc["error"].is_string() &&
                catalogKeys().contains(doc["error"].get<std::string>())) {
                return;
            }
            if (known && only({"error", "kind", "template", "values"}) &&
                doc["error"].is_string() && doc["template"].is_string() &&
                catalogKeys().contains(doc["template"].get<std::string>()) &&
                doc["values"].is_object() && !doc["values"].empty()) {
                return;
            }
            break;
        }
        case 409:
            if ((only({"fingerprint", "changed", "error", "kind"}) ||
                 (only({"fingerprint", "changed", "error", "known", "kind"}) &&
                  doc["changed"] == true && doc["known"].is_array())) &&
                doc["error"] == "NAS-Identität muss bestätigt werden" && doc["kind"] == "trust") {
                return;
            }
            break;
    }
    broken("JSON answer not among the defined ones");
}

void checkPage(const qv::httpResponse& w) {
    if (w.status == 301 && !w.header("Location").empty())
        return;
    if (w.status != 200 && w.status != 206)
        broken("page file answer with an undefined status");
    if (w.status == 200) {
        for (const auto& f : qv::embeddedAssets()) {
            if (f.data == w.body)
                return;
        }
        broken("page file answer that is no page file");
    }
}

void check(const qv::httpRequest& r, const qv::httpResponse& w) {
    if (!hasSecurityHeaders(w))
        broken("security headers missing");
    const std::string_view type = w.header("Content-Type");
    if (r.method == "HEAD" && !w.headOnly)
        broken("HEAD answered with a body");
    if (w.headOnly)
        return;  // the same answer as for GET, without its body
    if (type == "text/plain; charset=utf-8" && w.status >= 400)
        return checkPlain(w);
    // Page files carry their own types; en.json is "application/json" without a charset.
    if (type == "application/json; charset=utf-8")
        return checkJson(w);
    checkPage(w);
}

// Standard output and error go to one file while the handler runs; it must stay empty.
class silence {
  public:
    silence() {
        static const int file = [] {
            std::FILE* f = std::tmpfile();
            if (!f)
                broken("no temporary file");
            return ::fileno(f);
        }();
        file_ = file;
        std::fflush(nullptr);
        if (::ftruncate(file_, 0) != 0 || ::lseek(file_, 0, SEEK_SET) != 0)
            broken("temporary file unusable");
        saved1_ = ::dup(1);
        saved2_ = ::dup(2);
        ::dup2(file_, 1);
        ::dup2(file_, 2);
    }
    ~silence() {
        std::fflush(nullptr);
        ::dup2(saved1_, 1);
        ::dup2(saved2_, 2);
        ::close(saved1_);
        ::close(saved2_);
        struct stat st {};
        if (::fstat(file_, &st) != 0 || st.st_size != 0)
            broken("something was printed");
    }

  private:
    int file_ = -1;
    int saved1_ = -1;
    int saved2_ = -1;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int installs = 0;
    int shutdowns = 0;
    auto a = makeApp(installs, shutdowns);
    const qv::serverLimits limits;

    std::string_view rest(reinterpret_cast<const char*>(data), size);
    for (int n = 0; n < 8 && !rest.empty(); ++n) {
        // A request refused (the server answers 400 or 431 itself and closes) or one that never
        // ends (the server waits and closes) ends the connection.
        auto read = qv::readRequest(rest, limits.bodyKept);
        if (!read.request)
            break;
        rest.remove_prefix(read.used);
        qv::httpRequest req = std::move(*read.request);

        qv::httpResponse w;
        {
            silence quiet;
            w = qv::handler(*a, req, qv::Context::background());
            if (w.afterWrite)
                w.afterWrite();
            a->tasks.wait();
        }
        check(req, w);
        if (!read.keepAlive)
            break;
    }
    if (a->view().busy())
        broken("busy flag left set");
    return 0;
}
