// Wildcard matching with backtracking to the last "*" only.
#include "core/glob.hpp"

namespace qv {

// Walks both texts once and, on a mismatch, returns to the last star instead of recursing.
bool globMatch(std::string_view text, std::string_view pattern) {
    std::size_t t = 0, p = 0;
    std::size_t starP = std::string_view::npos, starT = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++t;
            ++p;
        } else if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starT = t;
        } else if (starP != std::string_view::npos) {
            // The star takes one more byte: for "aab" and "*ab", the second "a" fails against "b"
            // and matching restarts at t = 1.
            p = starP + 1;
            t = ++starT;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

}  // namespace qv
