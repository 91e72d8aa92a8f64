// The general text helpers: trimming, letter case, Base64, wildcards and hex digits. Where two
// helpers differ only in which characters they take, the tables show the difference.
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base64.hpp"
#include "core/glob.hpp"
#include "core/hex.hpp"
#include "core/text.hpp"

namespace {

// Runs each text helper over a table of inputs and expected results, mostly one table per test,
// and names the failing row by its description or its input. The helpers work on bytes, so several
// tables mix in UTF-8 sequences and invalid bytes that must come through whole. Single checks
// after the tables cover what a row cannot show, such as a round trip, a view's position or a long
// input. The tests share no state and can run in any order.
TEST(Trim, EachFormTakesItsOwnCharacters) {
    struct Case {
        const char* what;
        std::string in;
        // One expected result for each trim function, in the order of the calls below. For "
        // \t\r\n" trimBlanks leaves "\r\n": from the front it stops at the carriage return, from
        // the back at the line feed.
        std::string ascii, blanks, lineEnds, unicode;
    } cases[] = {
        {"nothing to trim", "a b", "a b", "a b", "a b", "a b"},
        {"empty", "", "", "", "", ""},
        {"only white space", " \t\r\n", "", "\r\n", "", ""},
        {"spaces and tabs", " \ta b\t ", "a b", "a b", "a b", "a b"},
        {"line ends", "\r\nx\r\n", "x", "\r\nx\r\n", "x", "x"},
        {"vertical tab and form feed", "\v\fx\f\v", "x", "\v\fx\f\v", "\v\fx\f\v", "x"},
        {"no-break space", "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0",
         "\xC2\xA0x\xC2\xA0", "x"},
        {"ideographic space and line separator", "\xE3\x80\x80x\xE2\x80\xA8",
         "\xE3\x80\x80x\xE2\x80\xA8", "\xE3\x80\x80x\xE2\x80\xA8", "\xE3\x80\x80x\xE2\x80\xA8",
         "x"},
        {"white space inside stays", " a \t b ", "a \t b", "a \t b", "a \t b", "a \t b"},
        {"invalid UTF-8 is kept", " \xFF ", "\xFF", "\xFF", "\xFF", "\xFF"},
    };
    for (const auto& c : cases) {
        // Adds the row's description to a failure of any of the four checks below, which would
        // otherwise show only the strings.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(qv::trimAsciiSpace(c.in), c.ascii);
        EXPECT_EQ(qv::trimBlanks(c.in), c.blanks);
        EXPECT_EQ(qv::trimBlanksAndLineEnds(c.in), c.lineEnds);
        EXPECT_EQ(qv::trimUnicodeSpace(c.in), c.unicode);
    }
}

TEST(LetterCase, AsciiChangesOnlyAsciiLettersUnicodeAlsoOthers) {
    struct Case {
        const char* what;
        // The characters @ [ ` { are the direct neighbours of A to Z and a to z, so a range that
        // is one too wide changes them. The multiplication sign lies among the Latin-1 capitals,
        // where simply adding 0x20 would turn it into a division sign.
        std::string in, ascii, unicode;
    } cases[] = {
        {"ASCII letters", "ABC xyz 09 @[`{", "abc xyz 09 @[`{", "abc xyz 09 @[`{"},
        {"umlauts and Y with diaeresis", "ÄÖÜ Ÿ", "ÄÖÜ Ÿ", "äöü ÿ"},
        {"Greek and Cyrillic", "Ω Ж Ѐ", "Ω Ж Ѐ", "ω ж ѐ"},
        {"multiplication sign is no letter", "×", "×", "×"},
        {"invalid UTF-8 is kept", "A\xFF", "a\xFF", "a\xFF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(qv::lowerAscii(c.in), c.ascii);
        EXPECT_EQ(qv::lowerUnicode(c.in), c.unicode);
    }
    EXPECT_TRUE(qv::equalsIgnoringAsciiCase("Content-Length", "content-length"));
    // The two letters differ in their second UTF-8 byte, which is outside ASCII and so compared as
    // it is.
    EXPECT_FALSE(qv::equalsIgnoringAsciiCase("Ä", "ä"));
    EXPECT_FALSE(qv::equalsIgnoringAsciiCase("ab", "abc"));
    EXPECT_FALSE(qv::equalsIgnoringAsciiCase("@", "`"));  // 0x40 and 0x60 are no letters
}

TEST(Base64, DecodesStrictlyAndEncodesWithPadding) {
    struct Case {
        const char* what;
        std::string in;
        // Empty input decodes to an empty string, which is a success and distinct from nullopt,
        // the refusal.
        std::optional<std::string> out;
    } cases[] = {
        {"empty", "", ""},
        {"no padding needed", "Zm9v", "foo"},
        {"one pad", "Zm8=", "fo"},
        {"two pads", "Zg==", "f"},
        {"white space anywhere", " Zm\n9v\t", "foo"},
        {"white space between the pads", "Zg= =", "f"},
        {"padding missing", "Zg", std::nullopt},
        {"a pad too many", "Zm8==", std::nullopt},
        {"pad after one symbol", "Z===", std::nullopt},
        {"text after the padding", "Zg==Zg==", std::nullopt},
        {"bits left over", "Zh==", std::nullopt},
        {"outside the alphabet", "Zm9-", std::nullopt},
        {"URL-safe alphabet", "__8=", std::nullopt},
        {"all of the alphabet", "+/8=", std::string("\xFB\xFF", 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // "Zh==" is refused for its spare bits: Z is 25 and h is 33, or 011001 100001, so after
        // the eight bits of "f" 0001 is left over. In "Zg==" g is 32 and leaves 0000.
        EXPECT_EQ(qv::decodeBase64(c.in), c.out);
    }
    EXPECT_EQ(qv::encodeBase64(""), "");
    EXPECT_EQ(qv::encodeBase64("f"), "Zg==");
    EXPECT_EQ(qv::encodeBase64("fo"), "Zm8=");
    // The length is given because the zero byte would end the literal early. FB FF 00 splits into
    // 62, 63, 60 and 0, which are the symbols + / 8 A.
    EXPECT_EQ(qv::encodeBase64(std::string("\xFB\xFF\x00", 3)), "+/8A");
    std::string bytes;
    // Covers every byte value, and as 256 is one more than a multiple of three, the encoded text
    // also ends in two pads.
    for (int i = 0; i < 256; ++i)
        bytes += static_cast<char>(i);
    EXPECT_EQ(qv::decodeBase64(qv::encodeBase64(bytes)), bytes);
}

TEST(Fields, BlankSeparatedFieldsSplitAtTheGivenBlanksOnly) {
    using V = std::vector<std::string_view>;
    struct Case {
        const char* why;
        std::string_view line;
        // The set of separators decides the split: "a\rb c\r" gives two fields with kBlanks and
        // three with kLineSpace. A run of separators counts as one and yields no empty field.
        std::string_view blanks;
        V fields;
    } cases[] = {
        {"spaces and tabs", "  a\tb   c ", qv::kBlanks, V{"a", "b", "c"}},
        {"nothing but blanks", " \t ", qv::kBlanks, V{}},
        {"empty", "", qv::kBlanks, V{}},
        {"carriage return is no blank of the shell", "a\rb c\r", qv::kBlanks, V{"a\rb", "c\r"}},
        {"line space takes the carriage return", "a\rb c\r", qv::kLineSpace, V{"a", "b", "c"}},
        {"line space takes vertical tab and form feed", "1\v2\f3", qv::kLineSpace,
         V{"1", "2", "3"}},
        {"UTF-8 stays whole", "\xC3\xA4 \xE2\x82\xAC", qv::kBlanks, V{"\xC3\xA4", "\xE2\x82\xAC"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qv::blankSeparatedFields(c.line, c.blanks), c.fields) << c.why;
    EXPECT_EQ(qv::blankSeparatedFields("x  y"), (V{"x", "y"})) << "spaces and tabs by default";
    // Each field is a view into the line, so a caller can tell where it ends.
    const std::string_view line = "df  12 34";
    const auto f = qv::blankSeparatedFields(line, qv::kLineSpace);
    ASSERT_EQ(f.size(), 3u);
    // The second field starts after "df" and two spaces, at offset 4. Because fields point into
    // the line, its storage must outlive them.
    EXPECT_EQ(f[1].data(), line.data() + 4);
}

TEST(Glob, WholeTextWithStarAndQuestionMark) {
    struct Case {
        const char* text;
        const char* pattern;
        bool match;
    } cases[] = {
        {"nas.local", "nas.local", true},
        {"nas.local", "*.local", true},
        {"nas.local", "n?s.*", true},
        {"nas.local", "*", true},
        {"", "*", true},
        {"", "", true},
        {"", "?", false},
        {"nas.local", "nas", false},
        {"nas", "nas.local", false},
        {"NAS", "nas", false},
        {"10.77.0.2", "10.77.*", true},
        {"10.77.0.2", "10.7?.0.*2", true},
        {"abcbcd", "a*bcd", true},
        {"abcbce", "a*bcd", false},
        {"a*b", "a\\*b", false},  // no escapes: the backslash is a byte of its own
    };
    // "abcbcd" against "a*bcd" needs a step back: with the star empty, "bcd" meets "bcb" and
    // fails, and only when the star has taken "bc" does the rest fit.
    for (const auto& c : cases)
        EXPECT_EQ(qv::globMatch(c.text, c.pattern), c.match) << c.text << " ~ " << c.pattern;
    // Many stars against a long text that just misses stays quick (no exponential backtracking).
    EXPECT_FALSE(qv::globMatch(std::string(5000, 'a'), std::string(50, '*') + "b"));
}

TEST(Hex, DigitValues) {
    const std::string digits = "0123456789abcdef";
    for (std::size_t i = 0; i < digits.size(); ++i) {
        EXPECT_EQ(qv::hexValue(digits[i]), static_cast<int>(i));
        // toupper leaves 0 to 9 as they are, so these are checked twice and only a to f gain a
        // second form.
        EXPECT_EQ(qv::hexValue(static_cast<char>(std::toupper(digits[i]))), static_cast<int>(i));
    }
    // The explicit length 8 keeps the zero byte and the 0xFF behind it. The others border on the
    // valid ranges, such as / before 0 and : after 9, and 0xFF is negative where char is signed.
    for (char c : std::string("gG/:@`\0\xFF", 8))
        EXPECT_EQ(qv::hexValue(c), -1) << int(static_cast<unsigned char>(c));
}

}  // namespace
