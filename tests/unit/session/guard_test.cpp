// The request guard: its order, its refusals with their exact texts, and the page files.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "http/static_files.hpp"

using namespace qvtest;

namespace {

// Sends requests through qv::handler and checks what is refused, in which order and with which
// text, and that the security headers come with refusals and pages alike. The Refusals suite takes
// a request as the page sends it, changes one thing per case and compares the whole answer.
// Further tests pin down the bearer value, the signed challenge, the renewal of the last use and
// the decoding of paths. The PageFiles tests put a small file tree in the session and check
// redirects, content types and byte ranges.
void expectSecurityHeaders(const qv::httpResponse& w) {
    EXPECT_EQ(w.header("Cache-Control"), "no-store");
    EXPECT_EQ(w.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(w.header("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(w.header("Content-Security-Policy"), qv::kContentSecurityPolicy);
}

// The one way in which a case departs from a request as the page sends it. With none the headers
// stay intact, so the refusal has to come from the method or the path.
enum class change { none, host, foreignOrigin, noToken, lastCharToken, rawToken, noOrigin };

struct refusalCase {
    // Becomes part of the gtest test name, so it may hold only letters, digits and underscores and
    // must be unique in the suite.
    const char* name;
    const char* method;
    const char* target;
    change what;
    int status;
    // The expected body without its final newline, which the test adds before comparing.
    const char* text;
};

qv::httpRequest build(const qv::session& a, const refusalCase& c) {
    // Only a POST gets an Origin header here, so noOrigin changes something only in POST cases,
    // while foreignOrigin on a GET adds a header that was not there.
    qv::httpRequest r = pageRequest(a, c.method, c.target, "{}");
    // Removes every header with exactly this name and appends the new value, so the name is never
    // present twice. An empty value just removes it.
    auto setHeader = [&](const char* name, std::string value) {
        std::erase_if(r.headers, [&](auto& h) { return h.first == name; });
        if (!value.empty())
            r.headers.emplace_back(name, std::move(value));
    };
    switch (c.what) {
        case change::none:
            break;
        case change::host:
            // Usually reaches the same machine and port, but the text differs from the session's
            // host, and the text is what counts.
            setHeader("Host", "localhost:45678");
            break;
        case change::foreignOrigin:
            setHeader("Origin", "http://evil.example");
            break;
        case change::noToken:
            setHeader("Authorization", "");
            break;
        case change::lastCharToken: {
            std::string t = bearer(a);
            // Picks a character that surely differs: a value ending in "ba" becomes "bb", one
            // ending in "b7" becomes "ba". Length and alphabet stay valid, so only a comparison
            // that reaches the last character refuses it.
            t.back() = t.back() == 'a' ? 'b' : 'a';
            setHeader("Authorization", t);
            break;
        }
        case change::rawToken:
            // What an earlier page sent: the token itself. Only the value derived from it passes.
            setHeader("Authorization", "Bearer " + std::string(a.token.view()));
            break;
        case change::noOrigin:
            setHeader("Origin", "");
            break;
    }
    return r;
}

class Refusals : public ::testing::TestWithParam<refusalCase> {};

TEST_P(Refusals, AnswerPlainTextWithStatusTextAndSecurityHeaders) {
    auto a = makeSession();
    const auto& c = GetParam();
    // Read before the request, so that the check at the end can tell whether the refusal moved the
    // time.
    auto before = a->view().lastUse;
    auto w = call(*a, build(*a, c));
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, std::string(c.text) + "\n");
    EXPECT_EQ(w.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(w.header("Content-Length").empty());
    expectSecurityHeaders(w);
    // A request refused before the token passed never counts as use.
    if (c.status == 401 || c.text == std::string("Ungültige lokale Adresse") ||
        c.text == std::string("Fremde Herkunft") ||
        c.text == std::string("Lokale Herkunft fehlt")) {
        // The 404 and 405 cases are left out because a request with a valid token renews the time
        // even when its route refuses it.
        EXPECT_EQ(a->view().lastUse, before);
    }
}

constexpr const char* kNoSession = "Lokale Sitzung fehlt. Bitte den Assistenten neu öffnen.";

// Some cases fix the order of the checks. A wrong host or foreign origin is refused for "/" too,
// not just for the API, and an unknown API path without a token gives 401 where the same path with
// a token gives 404.
INSTANTIATE_TEST_SUITE_P(
    Guard, Refusals,
    ::testing::Values(
        refusalCase{"localhostHost", "GET", "/api/status", change::host, 403,
                    "Ungültige lokale Adresse"},
        refusalCase{"localhostHostPage", "GET", "/", change::host, 403, "Ungültige lokale Adresse"},
        refusalCase{"foreignOrigin", "GET", "/api/status", change::foreignOrigin, 403,
                    "Fremde Herkunft"},
        refusalCase{"foreignOriginPage", "GET", "/", change::foreignOrigin, 403, "Fremde Herkunft"},
        refusalCase{"noToken", "GET", "/api/status", change::noToken, 401, kNoSession},
        refusalCase{"tokenLastCharDiffers", "GET", "/api/status", change::lastCharToken, 401,
                    kNoSession},
        refusalCase{"rawTokenAsBearer", "GET", "/api/status", change::rawToken, 401, kNoSession},
        refusalCase{"challengeWithoutToken", "POST", "/api/challenge", change::noToken, 401,
                    kNoSession},
        refusalCase{"challengeWithRawToken", "POST", "/api/challenge", change::rawToken, 401,
                    kNoSession},
        refusalCase{"challengeWithoutOrigin", "POST", "/api/challenge", change::noOrigin, 403,
                    "Lokale Herkunft fehlt"},
        refusalCase{"unknownApiWithoutToken", "GET", "/api/nothing", change::noToken, 401,
                    kNoSession},
        refusalCase{"postWithoutOrigin", "POST", "/api/quit", change::noOrigin, 403,
                    "Lokale Herkunft fehlt"},
        refusalCase{"unknownApiPath", "GET", "/api/nothing", change::none, 404,
                    "404 page not found"},
        refusalCase{"unknownApiPost", "POST", "/api/nothing", change::none, 404,
                    "404 page not found"},
        refusalCase{"metaWithPost", "POST", "/api/meta", change::none, 405, "Nicht erlaubt"},
        refusalCase{"statusWithDelete", "DELETE", "/api/status", change::none, 405,
                    "Nicht erlaubt"},
        refusalCase{"pageWithPost", "POST", "/", change::none, 405, "Nicht erlaubt"},
        refusalCase{"unknownPage", "GET", "/nothing.html", change::none, 404,
                    "404 page not found"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Guard, PostRouteWithGetIsRefusedByTheDecoderAsJson) {
    auto a = makeSession();
    for (const char* route :
         {"/api/challenge", "/api/connect", "/api/folders", "/api/install", "/api/quit"}) {
        // The token is valid and a GET needs no origin, so the guard passes the request on. The
        // refusal comes as JSON with status 400, unlike the plain text 405 that a POST to
        // /api/meta gets.
        auto w = call(*a, pageRequest(*a, "GET", route));
        EXPECT_EQ(w.status, 400) << route;
        EXPECT_EQ(w.header("Content-Type"), "application/json; charset=utf-8");
        EXPECT_EQ(bodyJson(w)["error"], "Bitte die Aktion über den Assistenten ausführen.");
        expectSecurityHeaders(w);
    }
    // The list includes connect and install, and neither may have begun its work.
    EXPECT_FALSE(a->view().busy());
}

// The bearer value is the lowercase hex HMAC-SHA256 of "quorvia-bearer" keyed with the token's
// 64 characters; the figure was made apart from this code, with
// printf %s quorvia-bearer | openssl dgst -sha256 -hmac 0123456789abcdef...
TEST(Guard, BearerIsDerivedFromTheToken) {
    const std::string token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    const std::string derived = "77e3d75102d6d20fcd471f4fda6a1ab2271ac7d92350b159753d2e00698256ba";
    // Built directly because makeSession draws a random token, for which no figure could be
    // written down beforehand. Only the guard and the status route are used, so no fake NAS work
    // is needed.
    qv::session a(token, kHost, "/nonexistent/known_hosts");
    qv::httpRequest r = pageRequest(a, "GET", "/api/status");
    // pageRequest takes its bearer from qv::bearerFor, so keeping that header would compare the
    // code with itself. The fixed figure replaces it.
    std::erase_if(r.headers, [](auto& h) { return h.first == "Authorization"; });
    r.headers.emplace_back("Authorization", "Bearer " + derived);
    EXPECT_EQ(call(a, r).status, 200);
    // Near misses of the accepted header: the token itself, the right digits in upper case, a
    // lower-case scheme and a trailing space. The comparison is exact, so each gives 401.
    // Authorization was appended last, which is why back() reaches it.
    for (const std::string& other : {"Bearer " + token, "Bearer " + qvtest::upper(derived),
                                     "bearer " + derived, "Bearer " + derived + " "}) {
        r.headers.back().second = other;
        EXPECT_EQ(call(a, r).status, 401) << other;
    }
}

// The page's challenge: a fresh nonce comes back signed with the token; nothing but a nonce of
// 64 lowercase hex characters is signed, so no answer can serve as the bearer value.
TEST(Challenge, SignsTheNonceWithTheTokenAndNothingElse) {
    auto a = makeSession();
    const std::string nonce(64, 'c');
    auto w = call(*a, pageRequest(*a, "POST", "/api/challenge", R"({"nonce":")" + nonce + R"("})"));
    ASSERT_EQ(w.status, 200);
    EXPECT_EQ(w.header("Content-Type"), "application/json; charset=utf-8");
    const std::string proof = bodyJson(w)["proof"];
    // The expected proof is computed by the fixture with OpenSSL from the token's text and the
    // nonce, not by the session's own signing code.
    EXPECT_EQ(proof, qvtest::hmacHex(a->token.view(), nonce));
    const std::string other(64, 'd');
    // A second nonce must give a different proof, which rules out a constant answer.
    EXPECT_NE(bodyJson(call(*a, pageRequest(*a, "POST", "/api/challenge",
                                            R"({"nonce":")" + other + R"("})")))["proof"],
              proof);
    // The first body asks for a signature over the very text the bearer value is derived from. The
    // others miss the form by one step each: 63 characters, upper case, an empty string, no member
    // at all, and a number.
    for (const std::string& body : std::vector<std::string>{
             R"({"nonce":"quorvia-bearer"})", R"({"nonce":")" + std::string(63, 'c') + R"("})",
             R"({"nonce":")" + std::string(64, 'C') + R"("})", R"({"nonce":""})", R"({})",
             R"({"nonce":1})"}) {
        auto refused = call(*a, pageRequest(*a, "POST", "/api/challenge", body));
        EXPECT_EQ(refused.status, 400) << body;
        EXPECT_FALSE(bodyJson(refused).contains("proof")) << body;
    }
}

TEST(Guard, HostMustMatchByteForByte) {
    auto a = makeSession();
    // Several of these mean the same address to a lenient parser, such as the port written as
    // 045678 or the trailing space, but no form is normalised before the comparison.
    for (std::string host : {"127.0.0.1", "127.0.0.1:45679", "127.0.0.1:45678 ", "[::1]:45678",
                             "127.0.0.1:045678", ""}) {
        auto r = pageRequest(*a, "GET", "/api/status");
        // pageRequest adds Host first, so index 0 is that header.
        r.headers[0].second = host;
        EXPECT_EQ(call(*a, r).status, 403) << host;
    }
    auto r = pageRequest(*a, "GET", "/api/status");
    // Both headers hold the right value, and the request is still refused because Host must occur
    // exactly once.
    r.headers.emplace_back("Host", a->host);  // two Host headers
    EXPECT_EQ(call(*a, r).status, 403);
}

TEST(Guard, TokenCheckPrecedesMethodAndPath) {
    auto a = makeSession();
    auto r = pageRequest(*a, "DELETE", "/api/quit");
    // A DELETE carries just Host and Authorization, so this removes the token. The answer is 401
    // although the method would not be accepted either.
    r.headers.erase(r.headers.begin() + 1);
    EXPECT_EQ(call(*a, r).status, 401);
    // Lower-case scheme or a token without the scheme are not the bearer form.
    for (std::string auth : {"bearer " + std::string(a->token.view()), std::string(a->token.view()),
                             bearer(*a) + " "}) {
        auto r2 = pageRequest(*a, "GET", "/api/status");
        r2.headers[1].second = auth;
        EXPECT_EQ(call(*a, r2).status, 401);
    }
}

TEST(Guard, AuthenticatedRequestRenewsLastUseEvenWhenTheRouteRefuses) {
    auto a = makeSession();
    // Moves the last use an hour back, so that only a renewal by the request can pass the
    // one-minute check below.
    a->touch(qv::Clock::now() - std::chrono::hours(1));
    auto w = call(*a, pageRequest(*a, "GET", "/api/nothing"));
    EXPECT_EQ(w.status, 404);
    EXPECT_GT(a->view().lastUse, qv::Clock::now() - std::chrono::minutes(1));
}

TEST(Guard, PercentEncodedPathIsDecodedBeforeDispatch) {
    auto a = makeSession();
    // %73 is the letter s, so the path becomes /api/status, and the query plays no part in finding
    // the route.
    auto w = call(*a, pageRequest(*a, "GET", "/api/%73tatus?x=1"));
    EXPECT_EQ(w.status, 200);
    // "zz" is not a pair of hex digits, so the path can't be decoded and the answer is 400, still
    // with the security headers.
    auto bad = call(*a, pageRequest(*a, "GET", "/api/%zz"));
    EXPECT_EQ(bad.status, 400);
    expectSecurityHeaders(bad);
}

TEST(Guard, PageWithoutTokenAndOriginIsServed) {
    auto a = makeSession();
    qv::httpRequest r;
    r.method = "GET";
    r.target = "/";
    // Host is the only header here: the page itself must load before it can send a token.
    r.headers.emplace_back("Host", a->host);
    auto w = call(*a, r);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_FALSE(w.body.empty());
    expectSecurityHeaders(w);
    // A GET needs no Origin, but one that names the session's own address is accepted.
    r.headers.emplace_back("Origin", "http://" + a->host);
    EXPECT_EQ(call(*a, r).status, 200);
}

// Page files from a small tree of our own.
class PageFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        a = makeSession();
        // Replaces the embedded files for this session. The array is static, so it outlives the
        // session that refers to it.
        a->pageFiles = files;
    }
    // Builds the request without a token, since page files need none. The extra headers follow
    // Host in the order given.
    qv::httpResponse get(std::string target, std::string method = "GET",
                         std::vector<std::pair<std::string, std::string>> extra = {}) {
        qv::httpRequest r;
        r.method = std::move(method);
        r.target = std::move(target);
        r.headers.emplace_back("Host", a->host);
        for (auto& h : extra)
            r.headers.push_back(h);
        return call(*a, r);
    }
    // In app.js each of the ten digits equals its own offset, so the result of a range can be read
    // off directly. data.bin has an extension without a type of its own.
    static constexpr qv::EmbeddedFile files[] = {
        {"index.html", "<!doctype html>"}, {"app.js", "0123456789"}, {"en.json", "{}"},
        {"style.css", "body{}"},           {"icon.png", "\x89PNG"},  {"data.bin", "xyz"},
    };
    std::unique_ptr<testSession> a;
};

TEST_F(PageFiles, RootIndexAndRedirect) {
    auto root = get("/");
    EXPECT_EQ(root.status, 200);
    EXPECT_EQ(root.body, "<!doctype html>");
    // The index has one address, "/", and the redirect to it must keep the query.
    auto idx = get("/index.html?lang=en");
    EXPECT_EQ(idx.status, 301);
    EXPECT_EQ(idx.header("Location"), "/?lang=en");
    EXPECT_EQ(get("/index.html").header("Location"), "/");
    // A trailing slash on a file redirects. The paths below it show the cleaning: "/./app.js" and
    // "/../app.js" both end up at "/app.js", as ".." can't climb above the root, while
    // "/sub/app.js" is not found by its last part alone.
    EXPECT_EQ(get("/app.js/").status, 301);
    EXPECT_EQ(get("/./app.js").body, "0123456789");
    EXPECT_EQ(get("/sub/app.js").status, 404);
    EXPECT_EQ(get("/../app.js").status, 200);
}

TEST_F(PageFiles, ContentTypeByExtension) {
    struct {
        const char* path;
        const char* type;
    } cases[] = {{"/", "text/html; charset=utf-8"}, {"/app.js", "text/javascript; charset=utf-8"},
                 {"/en.json", "application/json"},  {"/style.css", "text/css; charset=utf-8"},
                 {"/icon.png", "image/png"},        {"/data.bin", "application/octet-stream"}};
    for (auto c : cases) {
        // "/" has no extension itself, so its type has to come from the index.html that is served
        // for it.
        auto w = get(c.path);
        EXPECT_EQ(w.status, 200) << c.path;
        EXPECT_EQ(w.header("Content-Type"), c.type) << c.path;
    }
}

TEST_F(PageFiles, HeadHasHeadersAndLengthButNoBody) {
    auto w = get("/app.js", "HEAD");
    EXPECT_EQ(w.status, 200);
    EXPECT_TRUE(w.body.empty());
    EXPECT_TRUE(w.headOnly);
    // The length of the ten-byte file a GET would send, not of the empty body.
    EXPECT_EQ(w.header("Content-Length"), "10");
    EXPECT_EQ(w.header("Content-Type"), "text/javascript; charset=utf-8");
}

TEST_F(PageFiles, ByteRanges) {
    struct {
        const char* range;
        int status;
        const char* body;
        const char* contentRange;
    } cases[] = {
        {"bytes=0-3", 206, "0123", "bytes 0-3/10"},
        {"bytes=7-", 206, "789", "bytes 7-9/10"},
        {"bytes=-2", 206, "89", "bytes 8-9/10"},
        {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
        {"bytes=10-", 416, "invalid range: failed to overlap\n", "bytes */10"},
        {"bytes=3-1", 416, "invalid range\n", ""},
        {"items=0-1", 416, "invalid range\n", ""},
    };
    for (auto c : cases) {
        auto w = get("/app.js", "GET", {{"Range", c.range}});
        EXPECT_EQ(w.status, c.status) << c.range;
        EXPECT_EQ(w.body, c.body) << c.range;
        EXPECT_EQ(w.header("Content-Range"), c.contentRange) << c.range;
    }
    auto multi = get("/app.js", "GET", {{"Range", "bytes=0-1,8-9"}});
    EXPECT_EQ(multi.status, 206);
    // The boundary is not fixed, so only the text before it is compared.
    EXPECT_TRUE(multi.header("Content-Type").starts_with("multipart/byteranges; boundary="));
    EXPECT_NE(multi.body.find("Content-Range: bytes 0-1/10\r\n"), std::string::npos);
    // The blank line, the data "89" and the start of the next boundary in one string show that the
    // second part holds exactly two bytes.
    EXPECT_NE(multi.body.find("\r\n\r\n89\r\n--"), std::string::npos);
    // Ranges that add up to more than the file send the whole file.
    EXPECT_EQ(get("/app.js", "GET", {{"Range", "bytes=0-9,0-9"}}).status, 200);
    // A conditional range cannot be confirmed without validators: whole file.
    EXPECT_EQ(get("/app.js", "GET", {{"Range", "bytes=0-1"}, {"If-Range", "x"}}).status, 200);
}

TEST(PageFilesEmbedded, IndexIsEmbedded) {
    auto a = makeSession();
    auto it = std::ranges::find_if(qv::embeddedAssets(),
                                   [](const auto& f) { return f.name == "index.html"; });
    // Must stop the test when it fails, because the entry is dereferenced at the end.
    ASSERT_NE(it, qv::embeddedAssets().end());
    qv::httpRequest r;
    r.method = "GET";
    r.target = "/";
    r.headers.emplace_back("Host", a->host);
    // This session keeps its default page files, so the embedded index has to arrive byte for
    // byte.
    EXPECT_EQ(call(*a, r).body, it->data);
}

}  // namespace
