// The HTML-safe escapes of a JSON text.
#include "core/html_safe_json.hpp"

namespace qv {

// Copies the text byte by byte and swaps in six-character escapes, without parsing the JSON.
std::string htmlSafeJson(std::string_view json) {
    std::string out;
    out.reserve(json.size() + 16);
    for (std::size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (c == '<') {
            out += "\\u003c";
        } else if (c == '>') {
            out += "\\u003e";
        } else if (c == '&') {
            out += "\\u0026";
        } else if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
                   (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
            // In UTF-8 the two separators are E2 80 A8 and E2 80 A9, so the third byte picks the
            // escape.
            out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            // Together with the loop's ++i this passes all three bytes.
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace qv
