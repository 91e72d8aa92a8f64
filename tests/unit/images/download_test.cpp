// The image download against a local HTTPS server that plays the download host.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/hex.hpp"
#include "core/settings.hpp"
#include "images/download.hpp"
#include "images/verified_image.hpp"
#include "support/image_files.hpp"
#include "support/open_files.hpp"

namespace {

using qvtest::contentOf;
using qvtest::ScratchDir;

// Each text stands for one stage: no usable connection or answer, a refused redirect, an answer
// refused before its body, and a body that does not match the record. The tests compare them
// whole.
const std::string kNotLoaded =
    "Das Helper-Image konnte nicht geladen werden. Bitte die Internetverbindung prüfen und erneut "
    "versuchen.";
const std::string kRedirect =
    "Der Image-Download wurde an eine unerwartete Adresse weitergeleitet.";
const std::string kNotComplete =
    "Die Homepage liefert kein vollständiges Helper-Image. Bitte später erneut versuchen.";
const std::string kIncomplete =
    "Das geladene Helper-Image ist unvollständig oder seine Prüfsumme stimmt nicht. Bitte den "
    "Download erneut starten.";

// The configured download host without a port: the name the test certificate is made for.
std::string hostName() {
    // Cuts at the last colon: dl.example:8443 gives dl.example, and a host without a colon stays
    // whole.
    std::string host(qv::settings::downloadHost);
    return host.substr(0, host.rfind(':') == std::string::npos ? host.size() : host.rfind(':'));
}

// The folder the descriptor's file was made in.
std::string madeIn(const qv::uniqueFd& file) {
    // A file without a name has no path of its own, but Linux still gives its descriptor's link a
    // path inside the folder it was made in, so the parent is that folder.
    return qvtest::fs::read_symlink("/proc/self/fd/" + std::to_string(file.get()))
        .parent_path()
        .string();
}

class Download : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        shared = new Shared;
        // Three pieces and a bit: several progress reports, a whole number of neither.
        shared->content = qvtest::randomBytes(3 * 32768 + 123, 11);
        qvtest::writeFile(shared->files / "linux-amd64.tar.gz", shared->content);
        shared->server.emplace(shared->certs.path().string(), shared->files.path().string(),
                               hostName());
    }
    static void TearDownTestSuite() {
        delete shared;
        shared = nullptr;
    }

    void SetUp() override {
        ::unsetenv("https_proxy");
        ::unsetenv("HTTPS_PROXY");
        ::unsetenv("all_proxy");
        ::unsetenv("ALL_PROXY");
        options.host = std::string(qv::settings::downloadHost);
        // The connection goes to the local server while the URL keeps the real host name, so the
        // certificate and redirect checks still work with that name.
        options.connectTo = "127.0.0.1:" + std::to_string(shared->server->port());
        options.caFile = shared->server->caFile();
        options.tempDir = temp.path().string();
        // Size and digest are those of the served file, here 3 * 32768 + 123 = 98427 bytes, so a
        // test can spoil one value and know the rest is right. The image ID is made up and plays
        // no part in the download.
        record = {"amd64", "helper-linux-amd64.tar.gz", qv::sha256Hex(shared->content),
                  static_cast<std::int64_t>(shared->content.size()),
                  "sha256:" + std::string(64, 'b')};
    }

    // After a run that returned no file: no name in the temporary folder, and no descriptor of
    // this process left on a file made there (the unnamed download has no name to look for).
    void expectNothingLeft(const std::string& path) {
        EXPECT_TRUE(temp.entries().empty()) << path;
        EXPECT_TRUE(qvtest::openFilesIn(temp.path()).empty())
            << path << ": still open " << qvtest::openFilesIn(temp.path()).front();
    }

    std::string url(const std::string& path) const { return "https://" + options.host + path; }

    qv::Result<qv::uniqueFd> get(const std::string& path, const qv::Context& ctx = qv::Context()) {
        return qv::downloadHelperImage(
            ctx, url(path), qv::makeHelperImageHTTPClient(options),
            [this](const qv::sentence& d) { details.push_back(d.text()); }, record);
    }

    // Redirect to target (a path or a whole URL) through the server's redirect route.
    static std::string redirectTo(const std::string& target, int code = 302) {
        // Escapes everything except letters, digits and a few path characters, so a target with
        // its own query stays one value of "to". That is what makes nesting possible: in an inner
        // redirect route, ? becomes %3F and & becomes %26.
        std::string enc;
        for (unsigned char c : target) {
            if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_') {
                enc += static_cast<char>(c);
            } else {
                char b[4];
                std::snprintf(b, sizeof b, "%%%02X", c);
                enc += b;
            }
        }
        return "/redirect?code=" + std::to_string(code) + "&to=" + enc;
    }

    struct Shared {
        ScratchDir certs, files;
        std::string content;
        // Declared last and therefore destroyed first, while the folders handed to it still exist.
        std::optional<qvtest::HttpsServer> server;
    };
    static inline Shared* shared = nullptr;

    ScratchDir temp;
    qv::DownloadOptions options;
    qv::imageRecord record;
    std::vector<std::string> details;
};

// The file has no name from the start: whatever ends the process, nothing stays behind.
TEST_F(Download, HookFetchesTheArchitecturePathIntoAnOwnerOnlyUnnamedFile) {
    std::vector<qv::progress> updates;
    qvtest::Watch created(temp.path().string(), IN_CREATE);
    auto hook = qv::makeDownloadHook([&](const qv::progress& p) { updates.push_back(p); }, options);
    auto file = hook(qv::Context(), record);
    ASSERT_TRUE(file) << file.error().message();
    struct stat st {};
    ASSERT_EQ(::fstat(file->get(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_nlink, 0u);
    EXPECT_EQ(madeIn(*file), temp.path().string());
    EXPECT_NE(::fcntl(file->get(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(contentOf(*file), shared->content);
    EXPECT_TRUE(temp.entries().empty());
    EXPECT_EQ(created.events(), 0) << "made without a name";
    // The returned descriptor is the only one on the download.
    EXPECT_EQ(
        qvtest::openFilesIn(temp.path()),
        std::vector{
            qvtest::fs::read_symlink("/proc/self/fd/" + std::to_string(file->get())).string()});
    file->reset();
    expectNothingLeft("after closing");

    ASSERT_GE(updates.size(), 3u);
    for (const auto& u : updates) {
        EXPECT_EQ(u.Phase, "Herunterladen");
        EXPECT_TRUE(u.Running && !u.Ready && !u.Failed && !u.Connection);
    }
    EXPECT_EQ(updates.front().Detail, "Das fertige Helper-Image wird von " +
                                          std::string(qv::settings::siteName) +
                                          " geladen und anschließend geprüft.");
    EXPECT_TRUE(updates[1].Detail.starts_with("Helper-Image wird geladen: 0 von 1 MB ("));
    EXPECT_EQ(updates[updates.size() - 2].Detail, "Helper-Image wird geladen: 0 von 1 MB (100 %).");
    EXPECT_EQ(updates.back().Detail,
              "Das Helper-Image wurde vollständig geladen und seine Prüfsumme bestätigt.");
}

TEST_F(Download, HookUsesTheSystemTemporaryFolder) {
    ScratchDir tmp;
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    options.tempDir.clear();
    auto file = qv::makeDownloadHook(nullptr, options)(qv::Context(), record);
    ::unsetenv("TMPDIR");
    ASSERT_TRUE(file) << file.error().message();
    EXPECT_EQ(madeIn(*file), tmp.path().string());
    EXPECT_TRUE(tmp.entries().empty());
    EXPECT_EQ(qvtest::openFilesIn(tmp.path()).size(), 1u);
}

// The proxy named in the environment carries the request; the host is checked end to end.
TEST_F(Download, ProxyFromTheEnvironmentIsUsed) {
    // Without this the request could reach the local server directly; now the proxy is the only
    // way there.
    options.connectTo.clear();
    const std::string proxy = "http://127.0.0.1:" + std::to_string(shared->server->proxyPort());
    ::setenv("https_proxy", proxy.c_str(), 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    auto got = get("/sized/linux-amd64.tar.gz");
    ::unsetenv("https_proxy");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(contentOf(*got), shared->content);
    EXPECT_EQ(qvtest::readFile(shared->server->proxyLog()), hostName() + ":443\n");
}

TEST_F(Download, ChunkedAnswerIsJudgedByCountAndDigest) {
    auto file = get("/chunked/linux-amd64.tar.gz");
    ASSERT_TRUE(file) << file.error().message();
    EXPECT_EQ(contentOf(*file), shared->content);
}

TEST_F(Download, RedirectsWithinTheDownloadHostAreFollowed) {
    // A path alone, a whole URL, and two redirects in a row, which is the most that is allowed. In
    // the nested target the outer 308 is answered first, then the inner 307.
    for (const std::string& path :
         {redirectTo("/sized/linux-amd64.tar.gz"),
          redirectTo(url("/sized/linux-amd64.tar.gz"), 301),
          redirectTo(redirectTo("/chunked/linux-amd64.tar.gz", 307), 308)}) {
        auto got = get(path);
        ASSERT_TRUE(got) << path << ": " << got.error().message();
        EXPECT_EQ(contentOf(*got), shared->content);
    }
}

// Refused before any body is read: no temporary file is even created. An unnamed file makes no
// IN_CREATE, but opening it does show as IN_OPEN on the folder.
TEST_F(Download, RefusedAnswersCreateNoTemporaryFile) {
    const std::string file = "/sized/linux-amd64.tar.gz";
    const std::string host = hostName();
    struct Case {
        std::string path;
        std::string message;
    } cases[] = {
        {"/length/-1/linux-amd64.tar.gz", kNotComplete},
        {"/length/1/linux-amd64.tar.gz", kNotComplete},
        {"/status/404", kNotComplete},
        {"/status/500", kNotComplete},
        {"/redirect", kNotComplete},  // a redirect status without a target
        {"/sized/missing.tar.gz", kNotComplete},
        {redirectTo("http://" + options.host + file), kRedirect},
        {redirectTo("https://other.example" + file), kRedirect},
        {redirectTo("https://" + host + ":443" + file), kRedirect},
        {redirectTo("https://" + host + ":" + std::to_string(shared->server->port()) + file),
         kRedirect},
        {redirectTo(redirectTo(redirectTo(file))), kRedirect},  // the third redirect
    };
    qvtest::Watch created(temp.path().string(), IN_CREATE | IN_OPEN);
    for (const auto& c : cases) {
        auto got = get(c.path);
        ASSERT_FALSE(got) << c.path;
        EXPECT_EQ(got.error().message(), c.message) << c.path;
        EXPECT_EQ(created.events(), 0) << c.path;
        EXPECT_TRUE(qvtest::openFilesIn(temp.path()).empty()) << c.path;
    }
}

TEST_F(Download, BadBodiesLeaveNoTemporaryFile) {
    for (const char* path : {"/overlong/linux-amd64.tar.gz", "/changed/linux-amd64.tar.gz",
                             "/truncated/linux-amd64.tar.gz"}) {
        auto got = get(path);
        ASSERT_FALSE(got) << path;
        EXPECT_EQ(got.error().message(), kIncomplete) << path;
        expectNothingLeft(path);
    }
}

TEST_F(Download, WrongRecordDigestIsTheIncompleteMessage) {
    record.SHA256 = std::string(64, 'a');
    auto got = get("/sized/linux-amd64.tar.gz");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), kIncomplete);
    expectNothingLeft("");
}

TEST_F(Download, CancellingDuringTheBodyIsTheIncompleteMessage) {
    auto ctx = qv::Context::withCancel(qv::Context());
    auto got = qv::downloadHelperImage(
        ctx, url("/slow/linux-amd64.tar.gz"), qv::makeHelperImageHTTPClient(options),
        [&](const qv::sentence& d) {
            if (d.Template == qv::kDownloadProgressTemplate)
                ctx.cancel();
        },
        record);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), kIncomplete);
    expectNothingLeft("");
}

TEST_F(Download, NoResponseIsTheCouldNotLoadMessage) {
    // Cancelled while waiting for an answer that never comes.
    auto ctx = qv::Context::withTimeout(qv::Context(), std::chrono::milliseconds(300));
    auto got = get("/stall", ctx);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), kNotLoaded);

    // Nothing at all for the stall time (shortened here).
    options.stall = std::chrono::seconds(1);
    got = get("/stall");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), kNotLoaded);

    // A certificate authority the client does not trust.
    options.stall = std::chrono::seconds(60);
    options.caFile = "/dev/null";
    got = get("/sized/linux-amd64.tar.gz");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), kNotLoaded);
    expectNothingLeft("");
}

// The first figure of percent in the download's reports, or -1.
int firstPercent(const std::vector<std::string>& details) {
    for (const auto& d : details) {
        const auto open = d.find(" MB (");
        if (d.starts_with("Helper-Image wird geladen") && open != std::string::npos)
            return std::stoi(d.substr(open + 5));
    }
    return -1;
}

// A download cut (or stalled) part of the way, and the next attempt against an answer of some
// shape: only the rest is fetched when the server gives exactly that, else the whole file once
// more; every row ends with the whole, verified file.
TEST_F(Download, ACutDownloadContinuesWithTheRestOrAfresh) {
    const auto size = static_cast<std::int64_t>(shared->content.size());
    const std::int64_t cut = size * 60 / 100;
    struct Case {
        const char* name;
        std::string first;   // the cut attempt
        std::int64_t kept;   // what it leaves to continue
        std::string second;  // the attempt that continues
        // The Range each request of the second attempt asked ("-": none), and the bytes the
        // server sent for each one whose answer was taken (-1: refused at its headers).
        std::vector<std::pair<std::string, std::int64_t>> requests;
        std::chrono::seconds stall = std::chrono::seconds(60);
    };
    const std::string rest = "bytes=" + std::to_string(cut) + "-";
    const std::vector<Case> cases = {
        {"the rest, asked and answered",
         "/cut/60/linux-amd64.tar.gz",
         cut,
         "/range/linux-amd64.tar.gz",
         {{rest, size - cut}}},
        {"a server that ignores Range sends it all",
         "/cut/60/linux-amd64.tar.gz",
         cut,
         "/sized/linux-amd64.tar.gz",
         {{rest, size}}},
        {"a 206 that is not the rest: fetched afresh",
         "/cut/60/linux-amd64.tar.gz",
         cut,
         "/wrongrange/linux-amd64.tar.gz",
         {{rest, -1}, {"-", size}}},
        {"a kept start that no longer matches: fetched afresh",
         "/cutchanged/60/linux-amd64.tar.gz",
         cut,
         "/range/linux-amd64.tar.gz",
         {{rest, size - cut}, {"-", size}}},
        {"nothing for the stall time ends it; the next continues",
         "/stallat/65536/linux-amd64.tar.gz",
         65536,
         "/range/linux-amd64.tar.gz",
         {{"bytes=65536-", size - 65536}},
         std::chrono::seconds(1)},
    };
    const auto files = shared->files.path();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        (void)qvtest::takeServedRequests(files);
        options.stall = c.stall;
        qv::imagePart part;
        const auto client = qv::makeHelperImageHTTPClient(options);
        const auto progress = [this](const qv::sentence& d) { details.push_back(d.text()); };
        auto st =
            qv::downloadHelperImage(qv::Context(), url(c.first), client, progress, record, part);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(), kIncomplete);
        EXPECT_EQ(part.kept, c.kept);
        (void)qvtest::takeServedRequests(files);

        details.clear();
        st = qv::downloadHelperImage(qv::Context(), url(c.second), client, progress, record, part);
        ASSERT_TRUE(st) << st.error().message();
        EXPECT_EQ(part.kept, size);
        EXPECT_EQ(contentOf(part.file), shared->content);
        struct stat seen {};
        ASSERT_EQ(::fstat(part.file.get(), &seen), 0);
        EXPECT_EQ(seen.st_size, size);
        auto requests = qvtest::takeServedRequests(files);
        for (std::size_t i = 0; i < requests.size() && i < c.requests.size(); ++i) {
            if (c.requests[i].second < 0)
                requests[i].second = -1;
        }
        EXPECT_EQ(requests, c.requests);
        // Progress counts from what was kept when the rest came; from zero when all came.
        if (c.requests.front().second == size - c.kept)
            EXPECT_GE(firstPercent(details), c.kept * 100 / size);
        else
            EXPECT_LT(firstPercent(details), 60);
        part = {};
        expectNothingLeft(c.name);
    }
}

TEST(DownloadUrl, PathNamesTheArchitecture) {
    const std::string version(qv::settings::helperVersion);
    EXPECT_EQ(qv::helperImageURL("download.quorvia.example", "amd64"),
              "https://download.quorvia.example/downloads/helper-images/" + version +
                  "/linux-amd64.tar.gz");
    EXPECT_EQ(qv::helperImageURL("dl.example:8443", "arm64"),
              "https://dl.example:8443/downloads/helper-images/" + version + "/linux-arm64.tar.gz");
}

TEST(RedirectRule, AllowsOnlyHttpsToTheDownloadHostWithinTwoRedirects) {
    const std::string host = "download.quorvia.example";
    // made counts the redirect being judged, so 2 passes and 3 does not. The host has to match as
    // a whole: a longer name that begins with it, or the same name in the path, is refused.
    struct Case {
        std::string url;
        int made;
        bool allowed;
    } cases[] = {
        {"https://download.quorvia.example/other/path.tar.gz", 1, true},
        {"https://download.quorvia.example/x", 2, true},
        {"https://download.quorvia.example/x", 3, false},
        {"http://download.quorvia.example/x", 1, false},
        {"ftp://download.quorvia.example/x", 1, false},
        {"https://download.quorvia.example:443/x", 1, false},
        {"https://download.quorvia.example:8443/x", 1, false},
        {"https://mirror.quorvia.example/x", 1, false},
        {"https://download.quorvia.example.evil.example/x", 1, false},
        {"https://evil.example/download.quorvia.example", 1, false},
        {"not a url", 1, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qv::redirectAllowed(c.url, c.made, host), c.allowed) << c.url << " " << c.made;
    }
    // A port given with the download host is part of the comparison, so it must be present in the
    // target too.
    EXPECT_TRUE(qv::redirectAllowed("https://dl.example:8443/x", 1, "dl.example:8443"));
    EXPECT_FALSE(qv::redirectAllowed("https://dl.example/x", 1, "dl.example:8443"));
}

}  // namespace
