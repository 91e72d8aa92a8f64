// Static page files with single and multiple byte ranges.
#include "http/static_files.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/secret.hpp"
#include "core/text.hpp"

namespace qv {
namespace {

// Answers a request for one embedded page file: the path is cleaned to a single flat name, the
// name is looked up in the given file list, and the reply is a redirect, a 404, the whole file or
// the byte ranges asked for. A Range header passes through parseRanges, which turns it into start
// and length pairs already clipped to the file; serveStatic then picks the reply by how many
// remain. An empty list of ranges means the whole file. Nothing here keeps state between calls.
struct byteRange {
    std::uint64_t start = 0;
    std::uint64_t length = 0;
};

enum class rangeOutcome { ok, invalid, noOverlap };

// A decimal with an optional sign, as the range grammar's parsers commonly accept it.
std::optional<std::int64_t> parseInt(std::string_view s) {
    if (!s.empty() && s.front() == '+')
        s.remove_prefix(1);
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars stops at the first character that is no digit, so the end check refuses "12x"; a
    // number beyond 64 bits comes back as an error in ec. Callers reject negative values
    // themselves.
    if (s.empty() || ec != std::errc() || p != s.data() + s.size())
        return std::nullopt;
    return v;
}

// Appends to out only ranges that lie inside the file and hold at least one byte. One malformed
// part makes the whole header invalid, while a part beyond the end is merely skipped. On invalid,
// out may already hold earlier parts, so the caller must not use it.
rangeOutcome parseRanges(std::string_view header, std::uint64_t size, std::vector<byteRange>& out) {
    constexpr std::string_view prefix = "bytes=";
    if (!header.starts_with(prefix))
        return rangeOutcome::invalid;
    header.remove_prefix(prefix.size());
    bool noOverlap = false;
    while (true) {
        auto comma = header.find(',');
        std::string_view part = trimBlanks(header.substr(0, comma));
        // Empty list items are skipped, so "bytes=0-1,,5-6" gives two ranges.
        if (!part.empty()) {
            auto dash = part.find('-');
            if (dash == std::string_view::npos)
                return rangeOutcome::invalid;
            std::string_view first = trimBlanks(part.substr(0, dash));
            std::string_view last = trimBlanks(part.substr(dash + 1));
            byteRange r;
            // No first number means a suffix, the last n bytes: with size 1000, "-200" gives start
            // 800 and length 200.
            if (first.empty()) {
                if (last.empty() || last.front() == '-')
                    return rangeOutcome::invalid;
                auto n = parseInt(last);
                if (!n || *n < 0)
                    return rangeOutcome::invalid;
                if (*n == 0) {
                    noOverlap = true;
                } else {
                    // A suffix longer than the file means all of it; without the clip, size - len
                    // would wrap around.
                    auto len = std::min<std::uint64_t>(*n, size);
                    r.start = size - len;
                    r.length = len;
                    // Since n is above zero here, this happens only for an empty file.
                    if (len == 0) {
                        noOverlap = true;
                    } else {
                        out.push_back(r);
                    }
                }
            } else {
                auto s = parseInt(first);
                if (!s || *s < 0)
                    return rangeOutcome::invalid;
                // This test also guarantees that size is at least 1 below, so size - 1 cannot
                // wrap.
                if (static_cast<std::uint64_t>(*s) >= size) {
                    noOverlap = true;
                } else {
                    r.start = *s;
                    if (last.empty()) {
                        r.length = size - r.start;
                    } else {
                        auto e = parseInt(last);
                        if (!e || *e < *s)
                            return rangeOutcome::invalid;
                        // Both ends are inclusive, hence the + 1: with size 1000, "900-2000" ends
                        // at 999 and has length 100.
                        auto end = std::min<std::uint64_t>(*e, size - 1);
                        r.length = end - r.start + 1;
                    }
                    out.push_back(r);
                }
            }
        }
        if (comma == std::string_view::npos)
            break;
        header.remove_prefix(comma + 1);
    }
    // One usable range is enough for ok. A header with nothing but empty items also ends as ok,
    // with no ranges, and so gets the whole file.
    if (noOverlap && out.empty())
        return rangeOutcome::noOverlap;
    return rangeOutcome::ok;
}

// The last position is inclusive: start 800 and length 200 of 1000 give "bytes 800-999/1000".
// Needs a length of at least 1, which parseRanges ensures.
std::string contentRange(const byteRange& r, std::uint64_t size) {
    return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
           std::to_string(size);
}

void redirect(httpResponse& w, std::string location, std::string_view query) {
    if (!query.empty()) {
        location += '?';
        location += query;
    }
    w.set("Location", std::move(location));
    w.status = 301;
    w.body.clear();
}

void notFound(httpResponse& w) {
    plainError(w, 404, "404 page not found");
}

// Lexical cleaning as for URL paths: "//", "." and ".." are resolved; the result starts with "/".
std::string cleanPath(std::string_view path) {
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        auto slash = path.find('/');
        std::string_view part = path.substr(0, slash);
        if (part == "..") {
            // A ".." at the top has nothing to remove and is dropped: "/../a" becomes "/a".
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        if (slash == std::string_view::npos)
            break;
        path.remove_prefix(slash + 1);
    }
    // A trailing slash is lost in the rebuilt path, which is why serveStatic looks for it in the
    // original one.
    std::string out;
    for (auto p : parts) {
        out += '/';
        out += p;
    }
    return out.empty() ? "/" : out;
}

}  // namespace

std::string_view contentTypeFor(std::string_view name) {
    static constexpr std::pair<std::string_view, std::string_view> types[] = {
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".css", "text/css; charset=utf-8"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".txt", "text/plain; charset=utf-8"},
        {".xml", "text/xml; charset=utf-8"},
        {".wasm", "application/wasm"},
    };
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos)
        return "application/octet-stream";
    // The extension is copied so that it can be lowered: "A.PNG" matches ".png".
    std::string ext(name.substr(dot));
    for (auto& c : ext)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    for (auto [e, t] : types) {
        if (e == ext)
            return t;
    }
    return "application/octet-stream";
}

void serveStatic(httpResponse& w, const httpRequest& r, std::string_view path,
                 std::string_view query, std::span<const EmbeddedFile> files) {
    if (!path.starts_with('/'))
        return notFound(w);
    if (path == "/index.html")
        return redirect(w, "/", query);

    std::string clean = cleanPath(path);
    // A view into clean, which must therefore outlive name.
    std::string_view name = std::string_view(clean).substr(1);
    const bool isRoot = name.empty();
    if (isRoot)
        name = "index.html";
    // Only top-level names are served; a path that still has a folder after cleaning is not found.
    if (name.find('/') != std::string_view::npos)
        return notFound(w);
    auto file = std::ranges::find_if(files, [&](const EmbeddedFile& f) { return f.name == name; });
    if (file == files.end())
        return notFound(w);
    // A file asked for as a folder is sent to its own name.
    if (!isRoot && path.ends_with('/'))
        return redirect(w, "../" + std::string(name), query);

    const std::string_view data = file->data;
    const std::uint64_t size = data.size();
    const std::string type(contentTypeFor(name));

    std::vector<byteRange> ranges;
    std::string_view rangeHeader = r.header("Range");
    // Without validators to compare, a conditional range request gets the whole file.
    if (!r.header("If-Range").empty())
        rangeHeader = {};
    if (!rangeHeader.empty()) {
        switch (parseRanges(rangeHeader, size, ranges)) {
            case rangeOutcome::ok:
                break;
            case rangeOutcome::noOverlap:
                // No range can overlap an empty file, so it is sent as an ordinary empty 200
                // instead of a 416.
                if (size == 0) {
                    ranges.clear();
                    break;
                }
                w.set("Content-Range", "bytes */" + std::to_string(size));
                return plainError(w, 416, "invalid range: failed to overlap");
            case rangeOutcome::invalid:
                return plainError(w, 416, "invalid range");
        }
        std::uint64_t sum = 0;
        for (auto& rg : ranges)
            sum += rg.length;
        // Ranges that add up to more than the file, such as "0-999,0-0" of 1000 bytes (1001), get
        // the whole file, so overlapping ranges cannot multiply the size of the answer.
        if (sum > size)
            ranges.clear();
    }

    w.set("Accept-Ranges", "bytes");
    if (ranges.size() == 1) {
        const auto& rg = ranges.front();
        w.status = 206;
        w.set("Content-Type", type);
        w.set("Content-Range", contentRange(rg, size));
        w.body.assign(data.substr(rg.start, rg.length));
    } else if (ranges.size() > 1) {
        // The boundary must not occur in the file's bytes; a fresh random one makes that very
        // unlikely.
        const std::string boundary = randomSecret().substr(0, 30);
        w.status = 206;
        w.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
        std::string body;
        bool first = true;
        for (const auto& rg : ranges) {
            // The line break before a delimiter belongs to the delimiter and not to the part's
            // data, so the first one goes without.
            body += first ? "--" : "\r\n--";
            first = false;
            body += boundary + "\r\nContent-Range: " + contentRange(rg, size) +
                    "\r\nContent-Type: " + type + "\r\n\r\n";
            body.append(data.substr(rg.start, rg.length));
        }
        body += "\r\n--" + boundary + "--\r\n";
        w.body = std::move(body);
    } else {
        w.status = 200;
        w.set("Content-Type", type);
        w.body.assign(data);
    }
}

}  // namespace qv
