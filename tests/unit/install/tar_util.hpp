// Small tar and gzip helpers for building payloads and reading installation archives in tests.
#pragma once

// Test tables name only the fields that matter for a case.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <zlib.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace tartest {

// Builds ustar archives in memory and takes them apart again, so that tests need no tar program.
// On the way out, Entry values become 512-byte headers with padded data in tarBody, and payload
// adds the end marker and compresses the result. On the way back, gunzip yields the plain stream
// that readTar splits into ReadEntry values. Field lengths are not checked when writing: name,
// uname and prefix have to fit their header fields.
struct Entry {
    std::string name;
    std::string data;
    char type = '0';
    unsigned mode = 0644;
    unsigned uid = 0;
    unsigned long mtime = 0;
    std::string uname;
    std::string prefix;
};

// Writes len - 1 digits padded with zeros, then a NUL: 0644 in a field of 8 becomes "0000644" and
// the NUL. The value must fit into those digits. The do loop gives zero its one digit.
inline void octal(std::string& block, std::size_t off, std::size_t len, unsigned long v) {
    std::string d;
    do {
        d.insert(d.begin(), char('0' + (v & 7)));
        v >>= 3;
    } while (v);
    d.insert(0, len - 1 - d.size(), '0');
    block.replace(off, len - 1, d);
    block[off + len - 1] = '\0';
}

inline std::string header(const Entry& e) {
    std::string b(512, '\0');
    b.replace(0, e.name.size(), e.name);
    octal(b, 100, 8, e.mode);
    octal(b, 108, 8, e.uid);
    octal(b, 116, 8, 0);
    octal(b, 124, 12, e.data.size());
    octal(b, 136, 12, e.mtime);
    b[156] = e.type;
    // The explicit length keeps the NUL inside the text. The literal is split because "\000" in
    // one piece would be read as a single octal escape.
    b.replace(257, 8,
              std::string("ustar\0"
                          "00",
                          8));
    b.replace(265, e.uname.size(), e.uname);
    b.replace(345, e.prefix.size(), e.prefix);
    // The checksum is taken with its own field counted as eight blanks, so they must be in place
    // before the sum. Afterwards the field holds six digits, a NUL and a blank.
    b.replace(148, 8, "        ");
    unsigned sum = 0;
    for (unsigned char c : b)
        sum += c;
    octal(b, 148, 7, sum);
    b[155] = ' ';
    return b;
}

// The raw tar stream without its end marker.
inline std::string tarBody(const std::vector<Entry>& entries) {
    std::string out;
    for (const Entry& e : entries) {
        out += header(e);
        out += e.data;
        // Fills up to the next full block: 700 bytes get 324 zeros. The outer remainder keeps 512
        // bytes from gaining a whole empty block.
        out.append((512 - e.data.size() % 512) % 512, '\0');
    }
    return out;
}

inline std::string gzip(const std::string& data) {
    // Window bits of 31 mean the largest window, 15, plus 16 for the gzip wrapper; gunzip needs
    // the same value.
    z_stream s{};
    if (deflateInit2(&s, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    // Room for the worst case lets a single deflate call with Z_FINISH complete; the surplus is
    // cut off below.
    std::string out(deflateBound(&s, data.size()) + 64, '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    s.avail_in = static_cast<uInt>(data.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    if (deflate(&s, Z_FINISH) != Z_STREAM_END)
        throw std::runtime_error("deflate");
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

inline std::string gunzip(const std::string& data) {
    z_stream s{};
    if (inflateInit2(&s, 31) != Z_OK)
        throw std::runtime_error("inflateInit2");
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    s.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char buf[65536];
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        s.next_out = reinterpret_cast<Bytef*>(buf);
        s.avail_out = sizeof buf;
        // Input that ends too early makes no progress here, returns neither accepted code and
        // throws instead of looping forever.
        rc = inflate(&s, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END)
            throw std::runtime_error("inflate");
        out.append(buf, sizeof buf - s.avail_out);
    }
    inflateEnd(&s);
    return out;
}

inline std::string payload(const std::vector<Entry>& entries) {
    // Two zero blocks mark the end of the archive.
    return gzip(tarBody(entries) + std::string(1024, '\0'));
}

// Entries of a plain tar stream (name with prefix, raw header, data).
struct ReadEntry {
    std::string name;
    std::string rawHeader;
    std::string data;
};

inline std::vector<ReadEntry> readTar(const std::string& tar) {
    std::vector<ReadEntry> out;
    std::size_t pos = 0;
    while (pos + 512 <= tar.size()) {
        std::string h = tar.substr(pos, 512);
        if (h == std::string(512, '\0'))
            break;
        ReadEntry e;
        e.rawHeader = h;
        // A name that fills its 100 bytes has no NUL, so the text would run on into the mode field
        // without the cut below.
        e.name = std::string(h.c_str());
        if (e.name.size() > 100)
            e.name.resize(100);
        std::string prefix(h.c_str() + 345);
        if (prefix.size() > 155)
            prefix.resize(155);
        if (!prefix.empty())
            e.name = prefix + "/" + e.name;
        const std::size_t size = std::stoul(h.substr(124, 11), nullptr, 8);
        e.data = tar.substr(pos + 512, size);
        out.push_back(e);
        // Skips the header and the data rounded up to full blocks: for 700 bytes that is 512 +
        // 1024.
        pos += 512 + (size + 511) / 512 * 512;
    }
    return out;
}

}  // namespace tartest
