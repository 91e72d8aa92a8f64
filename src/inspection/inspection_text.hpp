// Small text helpers shared by the NAS inspection checks (discovery, media folders, install
// location): matching paths and taking them apart at "/". Trimming and letter case are core's.
#pragma once

#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace qv::inspection {

// Longest path the checks accept (the kernel's PATH_MAX). Longer texts never match a pattern:
// the regular expression engine recurses per character and must not meet megabytes of output.
inline constexpr std::size_t kPathMax = 4096;

// Whole-text match of a pattern compiled once at start-up.
inline bool matches(std::string_view text, const std::regex& pattern) {
    return text.size() <= kPathMax && std::regex_match(text.begin(), text.end(), pattern);
}

// Splits at every separator; keeps empty pieces ("/a" gives "", "a").
inline std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        const auto pos = s.find(sep, start);
        if (pos == std::string_view::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, pos - start));
        start = pos + 1;
    }
}

// "/" + second + "/" + third segment of a media folder path: the share root. Empty when the path
// has fewer than three segments.
inline std::string shareRoot(std::string_view path) {
    const auto seg = split(path, '/');
    if (seg.size() < 3)
        return {};
    std::string root = "/";
    root += seg[1];
    root += '/';
    root += seg[2];
    return root;
}

}  // namespace qv::inspection
