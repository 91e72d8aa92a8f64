/*
 * Converts between UTF-8 and code points. decodeUtf8 reports through len how far to advance and
 * rejects overlong forms, surrogates and values above 0x10FFFF; appendUtf8 picks the length from
 * the value and makes no such checks.
 */
#include "core/utf8.hpp"

namespace qv {

// The index must lie inside the text, as the first byte is read without a check. The length is at
// least 1 on every return, so a loop that adds it always advances.
char32_t decodeUtf8(std::string_view s, std::size_t i, std::size_t& len) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    len = 1;
    // The bounds test comes first, so a sequence cut off by the end of the text counts as invalid.
    auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
    if (c < 0x80)
        return c;
    if ((c & 0xE0) == 0xC0 && c >= 0xC2 && cont(i + 1)) {
        len = 2;
        // For example, 0xC3 0xA9 gives 3 << 6 | 0x29, which is 0xE9.
        return (char32_t(c & 0x1F) << 6) | (b(i + 1) & 0x3F);
    }
    if ((c & 0xF0) == 0xE0 && cont(i + 1) && cont(i + 2)) {
        char32_t cp =
            (char32_t(c & 0x0F) << 12) | (char32_t(b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
        if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) {
            len = 3;
            return cp;
        }
    }
    if ((c & 0xF8) == 0xF0 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
        char32_t cp = (char32_t(c & 0x07) << 18) | (char32_t(b(i + 1) & 0x3F) << 12) |
                      (char32_t(b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
        if (cp >= 0x10000 && cp <= 0x10FFFF) {
            len = 4;
            return cp;
        }
    }
    return notACharacter;
}

void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        // For example, 0x20AC becomes 0xE2 0x82 0xAC.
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
