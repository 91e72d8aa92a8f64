// The strict request decoder and the JSON answer writers.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "install/clean_failure.hpp"
#include "session/json_io.hpp"

using namespace qvtest;

namespace {

// Sends hand-made bodies through qv::decode, directly to read the error text or the filled record,
// or through the session handler to see the HTTP status and the session's state. The cases fix
// which input is refused with which message, which unusual input is let through, and that a
// refusal changes neither the report nor the busy mark. The last test turns to output and compares
// the bytes that qv::problem and qv::jsonResponse write.
qv::httpRequest post(std::string body) {
    qv::httpRequest r;
    r.method = "POST";
    r.target = "/api/connect";
    r.body = std::move(body);
    return r;
}

// An accepted body gives an empty string, so comparing with "" checks for success. The decoded
// record is dropped.
std::string decodeError(const qv::httpRequest& r) {
    qv::connectionInput in;
    auto st = qv::decode(r, in);
    return st ? std::string() : st.error().message();
}

// A body of exactly n bytes whose JSON value fills it.
std::string objectOfSize(std::size_t n) {
    // The frame takes 9 + 2 bytes, so n = 8193 leaves 8182 letters. n must be at least 11, or the
    // unsigned subtraction wraps to a huge length.
    std::string head = R"({"host":")";
    std::string tail = R"("})";
    return head + std::string(n - head.size() - tail.size(), 'a') + tail;
}

TEST(Decode, RefusalsTable) {
    struct {
        const char* name;
        qv::httpRequest req;
        const char* text;
    } cases[] = {
        {"get",
         [] {
             auto r = post("{}");
             r.method = "GET";
             return r;
         }(),
         qv::kUsePageMessage},
        {"put",
         [] {
             auto r = post("{}");
             r.method = "PUT";
             return r;
         }(),
         qv::kUsePageMessage},
        {"lower-case post",
         [] {
             auto r = post("{}");
             // The method is compared with its case: "post" gets the same refusal as GET.
             r.method = "post";
             return r;
         }(),
         qv::kUsePageMessage},
        {"empty", post(""), qv::kBodyEmpty},
        {"blank", post(" \n\t"), qv::kBodyEmpty},
        {"malformed", post("{host:1}"), qv::kBodyMalformed},
        {"cut off", post(R"({"host":"x")"), qv::kBodyMalformed},
        {"unknown member", post(R"({"host":"x","admin":true})"), qv::kBodyUnknownMember},
        {"string for int", post(R"({"port":"22"})"), qv::kBodyWrongType},
        {"fraction for int", post(R"({"port":22.5})"), qv::kBodyWrongType},
        {"number for string", post(R"({"host":5})"), qv::kBodyWrongType},
        {"array body", post("[]"), qv::kBodyWrongType},
        {"too large", post(objectOfSize(8193)), qv::kBodyTooLarge},
        {"cut by the server",
         [] {
             // This body is also cut off, which alone would give kBodyMalformed. The overflow flag
             // has to win, although the text is far below the size limit.
             auto r = post(R"({"host":"xx)");
             r.bodyOverflow = true;
             return r;
         }(),
         qv::kBodyTooLarge},
    };
    for (auto& c : cases)
        EXPECT_EQ(decodeError(c.req), c.text) << c.name;
}

TEST(Decode, FillsTheRecordAndReadsOnlyTheFirstValue) {
    qv::connectionInput in;
    ASSERT_TRUE(qv::decode(post(R"({"platform":"qnap","host":"h","port":2222,"user":"u",)"
                                R"("password":"p w","fingerprint":"SHA256:x","mode":"update",)"
                                R"("helperPort":9487,"helperToken":"t"} trailing {garbage)"),
                           in));
    EXPECT_EQ(in.Platform, "qnap");
    EXPECT_EQ(in.Port, 2222);
    EXPECT_EQ(in.Password.view(), "p w");
    EXPECT_EQ(in.HelperPort, 9487);
    EXPECT_EQ(in.Mode, "update");

    // A value that ends within the limit is accepted whatever follows it.
    std::string body = objectOfSize(8192) + std::string(100, ' ') + "xyz";
    // The body has 8192 + 100 + 3 = 8295 bytes but its value closes at byte 8192. In the refusals
    // table the value closes at byte 8193, one too late.
    EXPECT_EQ(decodeError(post(body)), "");
    EXPECT_EQ(decodeError(post(objectOfSize(8192))), "");
}

TEST(Decode, NullLeavesFieldsAndOutOfRangeNumbersAreKeptOutOfRange) {
    qv::selection sel;
    sel.Port = 7;
    // A null member keeps the 7 already there, while a null inside the list becomes an empty
    // string, so the list still has two entries.
    ASSERT_TRUE(qv::decode(post(R"({"port":null,"movieFolders":["/volume1/a",null]})"), sel));
    EXPECT_EQ(sel.Port, 7);
    EXPECT_EQ(sel.MovieFolders, (std::vector<std::string>{"/volume1/a", ""}));

    qv::connectionInput in;
    ASSERT_TRUE(qv::decode(post(R"({"port":4294967318})"), in));
    EXPECT_GT(in.Port, 65535);  // never wraps into the valid range (4294967318 mod 2^32 = 22)
    ASSERT_TRUE(qv::decode(post(R"({"port":-5})"), in));
    EXPECT_LT(in.Port, 0);
    // 2^64 - 1 does not fit a signed 64-bit integer, so it is refused as a wrong type, unlike the
    // smaller 4294967318 above.
    EXPECT_EQ(decodeError(post(R"({"port":18446744073709551615})")), qv::kBodyWrongType);

    qv::quitRequest q;
    EXPECT_TRUE(qv::decode(post("{}"), q));
    EXPECT_FALSE(qv::decode(post(R"({"now":true})"), q));
}

TEST(Decode, RefusalsLeaveBusyAndStateUntouched) {
    auto a = makeSession();
    // Any body that slips past the decoder and starts a connect fails the test here.
    a->steps.dial = [](const qv::Context&, const qv::connectionInput&,
                       const std::string&) -> qv::Result<qv::RemotePtr> {
        ADD_FAILURE() << "dial must not be reached";
        return qv::fail("x");
    };
    qv::progress marked = qv::runningState(qv::step::transfer, "läuft");
    marked.Running = false;
    a->update(marked);
    // One body for each kind of refusal: unknown member, too large, malformed.
    for (std::string body :
         {std::string(R"({"host":"x","extra":1})"), objectOfSize(8193), std::string("{")}) {
        auto w = call(*a, pageRequest(*a, "POST", "/api/connect", body));
        EXPECT_EQ(w.status, 400);
        const qv::sessionView after = a->view();
        EXPECT_FALSE(after.busy());
        EXPECT_EQ(after.report, marked);
    }
    // The decoder's message must come back even while the session is busy, and the refused install
    // must not clear the mark that the connect holds.
    ASSERT_TRUE(a->beginConnect());  // busy with a connect
    auto w = call(*a, pageRequest(*a, "POST", "/api/install", R"({"movies":"x","bad":1})"));
    EXPECT_EQ(bodyJson(w)["error"], qv::kBodyUnknownMember);
    EXPECT_TRUE(a->view().busy());
}

TEST(JsonAnswers, ProblemUsesCleanFailureAndEscapesForHtml) {
    qv::httpResponse w;
    qv::problem(w, qv::Error::deadlineExpired().wrap("Schritt"));
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(w.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(bodyJson(w)["error"], qv::kTimeLimitMessage);
    EXPECT_EQ(w.body.back(), '\n');

    qv::httpResponse w2;
    qv::problem(w2, qv::Error("Ordner „<b>&“ fehlt"));
    // The raw bytes are compared because parsing would hide the escapes: <, > and & are escaped,
    // while the German quotation marks stay plain UTF-8.
    EXPECT_EQ(w2.body,
              "{\"error\":\"Ordner „\\u003cb\\u003e\\u0026“ fehlt\",\"kind\":\"failure\"}\n");
    EXPECT_EQ(bodyJson(w2)["error"], "Ordner „<b>&“ fehlt");

    qv::httpResponse w3;
    // The byte 0xFF is never valid UTF-8. It is written as U+FFFD, the bytes EF BF BD, so the
    // answer stays valid JSON.
    qv::jsonResponse(w3, 202, {{"bad", std::string("a\xff")}});
    EXPECT_EQ(w3.status, 202);
    EXPECT_EQ(w3.body, "{\"bad\":\"a\xEF\xBF\xBD\"}\n");
}

}  // namespace
