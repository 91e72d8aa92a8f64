// How a payload_archive fuzz input becomes a helper payload, shared by the fuzz target and the
// test that lists the corpus's archives with GNU tar and BusyBox tar: the first byte chooses
// whether what follows the second byte is the payload itself (a gzip stream, odd first byte) or a
// tar stream that is compressed first (even), so that the fuzzer works on tar headers rather than
// deflate bits.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "images/image_bundle.hpp"
#include "install/install_plan.hpp"
#include "install/survey.hpp"

namespace qvfuzz {

inline std::string gzipped(std::string_view raw) {
    z_stream s{};
    deflateInit2(&s, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&s, raw.size()) + 32, '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
    s.avail_in = static_cast<uInt>(raw.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    deflate(&s, Z_FINISH);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

inline std::string gunzipped(std::string_view gz, bool& ok) {
    z_stream s{};
    inflateInit2(&s, 15 + 16);
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
    s.avail_in = static_cast<uInt>(gz.size());
    std::string out;
    int rc = Z_OK;
    while (rc == Z_OK) {
        char buf[65536];
        s.next_out = reinterpret_cast<Bytef*>(buf);
        s.avail_out = sizeof buf;
        rc = inflate(&s, Z_NO_FLUSH);
        out.append(buf, sizeof buf - s.avail_out);
        if (rc == Z_BUF_ERROR && s.avail_in == 0)
            break;
    }
    ok = rc == Z_STREAM_END;
    inflateEnd(&s);
    return out;
}

inline std::string payloadFromInput(std::string_view input) {
    if (input.size() < 2)
        return {};
    const bool raw = (input[0] & 1) != 0;
    input.remove_prefix(2);  // the second byte is the fuzz target's (with or without image)
    return raw ? std::string(input) : gzipped(input);
}

// The installation the archive is made for: a UGREEN NAS with one movie and one series folder,
// installed into /volume1/docker/quorvia-helper.
inline const qv::installPlan& fuzzPlan() {
    static const qv::installPlan plan = [] {
        qv::selection sel;
        sel.Port = 9487;
        sel.MovieFolders = {"/volume1/Filme"};
        sel.SeriesFolders = {"/volume1/Serien"};
        auto made = qv::installPlan::make(std::move(sel), {.platform = qv::nasPlatform::ugreen,
                                                           .host = "nas.local",
                                                           .images = nullptr,
                                                           .token = std::string(64, 'b')});
        if (!made)
            std::abort();
        return std::move(*made);
    }();
    return plan;
}

// What the survey found for that installation.
inline const qv::surveyFindings& fuzzFindings() {
    static const qv::surveyFindings found{.installRoot = "/volume1/docker/quorvia-helper",
                                          .renderDevice = ""};
    return found;
}

// The names in a tar stream, header by header, until the end blocks; false when the stream is
// no well-formed USTAR stream of regular files.
inline bool tarNames(std::string_view tar, std::vector<std::string>& names) {
    std::size_t off = 0;
    while (off + 512 <= tar.size()) {
        std::string_view h = tar.substr(off, 512);
        if (h.find_first_not_of('\0') == std::string_view::npos)
            return true;
        std::string name(h.substr(0, 100).substr(0, h.substr(0, 100).find('\0')));
        if (h.substr(257, 6) == std::string_view("ustar\0", 6)) {
            std::string_view prefix = h.substr(345, 155);
            prefix = prefix.substr(0, prefix.find('\0'));
            if (!prefix.empty())
                name = std::string(prefix) + "/" + name;
        }
        std::uint64_t size = 0;
        if (static_cast<unsigned char>(h[124]) & 0x80) {
            // Base-256: big-endian in the remaining bytes of the field.
            for (std::size_t i = 0; i < 12; ++i) {
                const auto b = static_cast<unsigned char>(h[124 + i]);
                if (size >> 55)
                    return false;
                size = (size << 8) | (i == 0 ? b & 0x7F : b);
            }
        } else {
            for (char c : h.substr(124, 12)) {
                if (c >= '0' && c <= '7')
                    size = size * 8 + static_cast<std::uint64_t>(c - '0');
                else if (c != ' ' && c != '\0')
                    return false;
            }
        }
        if (size > tar.size())
            return false;
        names.push_back(std::move(name));
        off += 512 + (size + 511) / 512 * 512;
    }
    return false;
}

}  // namespace qvfuzz
