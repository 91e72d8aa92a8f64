// The one UTF-8 rule: which bytes make a sequence, where the text cuts one off, and what a
// sequence decodes to. The API's strict decoder, the configuration files and the name cleaning
// all read UTF-8 through it.
#include <gtest/gtest.h>

#include <string>

#include "core/html_safe_json.hpp"
#include "core/utf8.hpp"

namespace {

// Checks the UTF-8 functions against each other and against fixed byte tables, then the JSON
// escaping for HTML. The first two tests pin measuring and decoding to hand-written sequences; the
// round trip then encodes code points and feeds the result back through both. Each table row
// carries a reason that is printed when its check fails.
TEST(Utf8, SequenceLengthTellsValidInvalidAndCutOff) {
    struct Case {
        const char* why;
        // A NUL needs the count constructor, since a literal would end at it. The lead byte before
        // "a" is a separate literal because a hex escape would take the letter as another digit.
        std::string bytes;
        // Zero means no further byte could help: E2 28 fails at its second byte. E2 82 is valid so
        // far and merely ends early, so it gets the cut-off value.
        int length;
    } cases[] = {
        {"ASCII", "a", 1},
        {"NUL is a character", std::string(1, '\0'), 1},
        {"two bytes", "\xC3\xA4", 2},
        {"three bytes", "\xE2\x82\xAC", 3},
        {"four bytes", "\xF0\x9F\x98\x80", 4},
        {"highest code point", "\xF4\x8F\xBF\xBF", 4},
        {"overlong two-byte form", "\xC1\xBF", 0},
        {"overlong three-byte form", "\xE0\x9F\xBF", 0},
        {"overlong four-byte form", "\xF0\x8F\xBF\xBF", 0},
        {"surrogate", "\xED\xA0\x80", 0},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", 0},
        {"no lead byte beyond F4", "\xF5\x80\x80\x80", 0},
        {"continuation byte alone", "\x80", 0},
        {"lead byte followed by ASCII", std::string("\xC3") + "a", 0},
        {"wrong second byte before the end", "\xE2\x28", 0},
        {"two-byte lead at the end", "\xC3", qv::kUtf8CutOff},
        {"three-byte form cut after two", "\xE2\x82", qv::kUtf8CutOff},
        {"four-byte form cut after three", "\xF0\x9F\x98", qv::kUtf8CutOff},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qv::utf8SequenceLength(c.bytes, 0), c.length) << c.why;
}

TEST(Utf8, DecodeGivesCodePointsAndOneByteForInvalid) {
    struct Case {
        const char* why;
        std::string bytes;
        char32_t cp;
        // Invalid and cut-off input both consume one byte, so E2 82 gives 1, not 2.
        std::size_t len;
    } cases[] = {
        {"ASCII", "A", U'A', 1},
        {"two bytes", "\xC3\xA4", U'\u00E4', 2},
        {"three bytes", "\xE2\x80\xA8", U'\u2028', 3},
        {"four bytes", "\xF0\x9F\x98\x80", U'\U0001F600', 4},
        {"invalid", "\xC0\xAF", qv::notACharacter, 1},
        {"cut off", "\xE2\x82", qv::notACharacter, 1},
        {"surrogate", "\xED\xBF\xBF", qv::notACharacter, 1},
    };
    for (const auto& c : cases) {
        // Reset for each case, so a length left from the previous one cannot pass.
        std::size_t len = 0;
        EXPECT_EQ(qv::decodeUtf8(c.bytes, 0, len), c.cp) << c.why;
        EXPECT_EQ(len, c.len) << c.why;
    }
}

TEST(Utf8, EveryCodePointRoundTrips) {
    // Steps of 97 from 0x3000 land exactly on 0x10FFFF; another stride may miss that last code
    // point.
    for (char32_t cp = 0; cp <= 0x10FFFF; cp += (cp < 0x3000 ? 1 : 97)) {
        // Surrogates decode to notACharacter, so they cannot round-trip.
        if (cp >= 0xD800 && cp <= 0xDFFF)
            continue;
        std::string s;
        qv::appendUtf8(s, cp);
        std::size_t len = 0;
        ASSERT_EQ(qv::decodeUtf8(s, 0, len), cp);
        ASSERT_EQ(len, s.size());
        ASSERT_EQ(qv::utf8SequenceLength(s, 0), static_cast<int>(s.size()));
        // A one-byte sequence would leave nothing to measure.
        if (s.size() > 1) {
            ASSERT_EQ(qv::utf8SequenceLength(s.substr(0, s.size() - 1), 0), qv::kUtf8CutOff)
                << "cut off by one byte";
        }
    }
}

// The separators E2 80 A8 and E2 80 A9 share leading bytes with characters that must stay, such as
// E2 80 A6, so all three bytes decide.
TEST(HtmlSafeJson, EscapesOnlyWhatHtmlReadsAndKeepsTheRest) {
    struct Case {
        const char* why;
        std::string json;
        std::string safe;
    } cases[] = {
        {"plain text stays", R"({"a":"b c"})", R"({"a":"b c"})"},
        {"tag brackets", R"("</script>")", R"("\u003c/script\u003e")"},
        {"ampersand", R"("a&b")", R"("a\u0026b")"},
        {"line and paragraph separators", "\"\xE2\x80\xA8\xE2\x80\xA9\"", R"("\u2028\u2029")"},
        {"other characters of that lead byte stay", "\"\xE2\x80\xA6\xE2\x82\xAC\"",
         "\"\xE2\x80\xA6\xE2\x82\xAC\""},
        {"a separator cut off at the end stays", "\"\xE2\x80", "\"\xE2\x80"},
        {"existing escapes stay", R"("\n\"\\")", R"("\n\"\\")"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qv::htmlSafeJson(c.json), c.safe) << c.why;
}

}  // namespace
