/*
 * Checks, decodes and encodes UTF-8. The decoder leaves all validation to the length check and
 * gathers payload bits only once a sequence has passed. The encoder picks one to four bytes by the
 * size of the value and does not check that it is a valid code point.
 */
#include "core/utf8.hpp"

namespace qv {

int utf8SequenceLength(std::string_view s, std::size_t i) {
    struct range {
        unsigned char lo, hi;
    };
    const auto c = static_cast<unsigned char>(s[i]);
    const range any{0x80, 0xBF};
    // Allowed ranges of the bytes after the lead byte. Only the first is ever narrowed: after 0xE0
    // and 0xF0 against overlong forms, after 0xED against surrogates, after 0xF4 against values
    // beyond U+10FFFF.
    range next[3] = {any, any, any};
    int len = 0;
    if (c < 0x80)
        return 1;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0)
            next[0] = {0xA0, 0xBF};
        if (c == 0xED)
            next[0] = {0x80, 0x9F};
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0)
            next[0] = {0x90, 0xBF};
        if (c == 0xF4)
            next[0] = {0x80, 0x8F};
    } else {
        return 0;
    }
    // Bytes are judged in order, so E2 82 at the end of the text is cut off, while E2 41 is
    // invalid.
    for (int k = 1; k < len; ++k) {
        if (i + static_cast<std::size_t>(k) >= s.size())
            return kUtf8CutOff;
        const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
        if (b < next[k - 1].lo || b > next[k - 1].hi)
            return 0;
    }
    return len;
}

char32_t decodeUtf8(std::string_view s, std::size_t i, std::size_t& len) {
    const int n = utf8SequenceLength(s, i);
    len = 1;
    if (n <= 0)
        return notACharacter;
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    // Indexed by sequence length. E2 82 AC has length 3: 0xE2 & 0x0F gives 2, and two shifts by
    // six bits make 0x20AC.
    static constexpr unsigned char leadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t cp = b(0) & leadBits[n];
    for (std::size_t k = 1; k < static_cast<std::size_t>(n); ++k)
        cp = (cp << 6) | (b(k) & 0x3F);
    len = static_cast<std::size_t>(n);
    return cp;
}

void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace qv
