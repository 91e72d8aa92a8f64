// Trimming and letter case.
#include "core/text.hpp"

#include <algorithm>

#include "core/utf8.hpp"

namespace qv {
namespace {

// The result is a view into s, so it stays valid only as long as the text behind s does.
std::string_view trimSet(std::string_view s, std::string_view set) {
    const auto first = s.find_first_not_of(set);
    // Empty text, or text made up of nothing but set characters, ends here; substr would throw if
    // first were npos.
    if (first == std::string_view::npos)
        return {};
    const auto last = s.find_last_not_of(set);
    return s.substr(first, last - first + 1);
}

}  // namespace

std::string_view trimAsciiSpace(std::string_view s) {
    return trimSet(s, " \t\n\v\f\r");
}

std::string_view trimBlanks(std::string_view s) {
    return trimSet(s, " \t");
}

std::string_view trimBlanksAndLineEnds(std::string_view s) {
    return trimSet(s, " \t\r\n");
}

bool isUnicodeSpace(char32_t c) {
    return c == ' ' || (c >= '\t' && c <= '\r') || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string trimUnicodeSpace(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t len = 1;
        if (!isUnicodeSpace(decodeUtf8(s, begin, len)))
            break;
        begin += len;
    }
    // end stays just behind the last character that is no white space: for "a b  " it moves to 1,
    // then to 3, and the two final spaces leave it there. An invalid byte decodes to
    // notACharacter, which is no space, so it is kept.
    std::size_t end = begin;
    for (std::size_t i = begin; i < s.size();) {
        std::size_t len = 1;
        char32_t c = decodeUtf8(s, i, len);
        i += len;
        if (!isUnicodeSpace(c))
            end = i;
    }
    return std::string(s.substr(begin, end - begin));
}

char lowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = lowerAscii(c);
    return out;
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    // Equal lengths also keep b[i] in range in the loop below.
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lowerAscii(a[i]) != lowerAscii(b[i]))
            return false;
    }
    return true;
}

char32_t lowerUnicode(char32_t c) {
    if (c >= 'A' && c <= 'Z')
        return c + 32;
    // U+00D7 is the multiplication sign, which sits among the capitals and has no lower case.
    if ((c >= 0xC0 && c <= 0xDE && c != 0xD7))
        return c + 32;
    if (c >= 0x100 && c <= 0x137 && c % 2 == 0)
        return c + 1;
    if (c == 0x130)
        return 'i';
    // In this block the capitals have the odd code points: U+0139 becomes U+013A.
    if (c >= 0x139 && c <= 0x148 && c % 2 == 1)
        return c + 1;
    if (c >= 0x14A && c <= 0x177 && c % 2 == 0)
        return c + 1;
    if (c == 0x178)
        return 0xFF;
    if (c >= 0x179 && c <= 0x17E && c % 2 == 1)
        return c + 1;
    if (c >= 0x391 && c <= 0x3AB && c != 0x3A2)
        return c + 32;
    // These capitals lie 80 below their small letters, unlike the next block's 32: U+0401 becomes
    // U+0451.
    if (c >= 0x400 && c <= 0x40F)
        return c + 80;
    if (c >= 0x410 && c <= 0x42F)
        return c + 32;
    return c;
}

std::string lowerUnicode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len = 1;
        char32_t c = decodeUtf8(s, i, len);
        // An invalid byte is copied as it stands; appendUtf8 would turn notACharacter into four
        // unrelated bytes.
        if (c == notACharacter) {
            out += s[i];
        } else {
            appendUtf8(out, lowerUnicode(c));
        }
        i += len;
    }
    return out;
}

std::vector<std::string_view> blankSeparatedFields(std::string_view line, std::string_view blanks) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        // Clamping npos to the size lets trailing blanks end the loop without a field: in "a  b "
        // the fields are 0 to 1 and 3 to 4, then i and end both become 5.
        i = std::min(line.find_first_not_of(blanks, i), line.size());
        const std::size_t end = std::min(line.find_first_of(blanks, i), line.size());
        if (end > i)
            out.push_back(line.substr(i, end - i));
        i = end;
    }
    return out;
}

}  // namespace qv
