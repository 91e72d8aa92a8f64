// Builds DNS messages byte by byte for the tests of the network search (replies as a responder
// would send them, and broken ones).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qvtest {

// Holds one DNS message as a growing byte buffer. The constructor writes the header with all four
// counts at zero; the typed helpers encode their rdata and pass it to record, which appends the
// record and raises the matching count, so the message is complete after each call. Records lie in
// call order, so answers must be added before additional ones for the counts to match the
// sections. Names are written in full, without compression pointers.
class dnsMessage {
  public:
    explicit dnsMessage(std::uint16_t id = 0x1234, std::uint16_t flags = 0x8400) {
        u16(id);
        u16(flags);
        u16(0);  // questions
        u16(0);  // answers
        u16(0);  // authority
        u16(0);  // additional
    }
    std::vector<std::uint8_t> bytes() const { return b_; }

    // Appends a record to the answer (or additional) section; rdata as given.
    void record(std::string_view owner, std::uint16_t type, const std::vector<std::uint8_t>& rdata,
                bool additional = false) {
        name(owner);
        u16(type);
        u16(0x8001);  // IN with the cache-flush bit
        u16(0);
        u16(120);
        u16(static_cast<std::uint16_t>(rdata.size()));
        b_.insert(b_.end(), rdata.begin(), rdata.end());
        // Offsets of the additional and answer counts in the twelve-byte header.
        bump(additional ? 10 : 6);
    }
    void ptr(std::string_view owner, std::string_view target) {
        record(owner, 12, encodeName(target));
    }
    void srv(std::string_view owner, std::string_view host, std::uint16_t port) {
        // Priority and weight stay zero, then the port follows high byte first: 5000 is 0x1388 and
        // goes out as 0x13, 0x88.
        std::vector<std::uint8_t> r = {
            0, 0, 0, 0, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
        auto n = encodeName(host);
        r.insert(r.end(), n.begin(), n.end());
        record(owner, 33, r);
    }
    void txt(std::string_view owner, const std::vector<std::string>& texts) {
        std::vector<std::uint8_t> r;
        for (const auto& t : texts) {
            // The length is a single byte, so a text must not exceed 255 bytes, or the reader
            // would lose its place.
            r.push_back(static_cast<std::uint8_t>(t.size()));
            r.insert(r.end(), t.begin(), t.end());
        }
        record(owner, 16, r);
    }
    void a(std::string_view owner, std::uint8_t a0, std::uint8_t a1, std::uint8_t a2,
           std::uint8_t a3) {
        record(owner, 1, {a0, a1, a2, a3}, true);
    }
    void aaaa(std::string_view owner, const std::vector<std::uint8_t>& sixteen) {
        record(owner, 28, sixteen, true);
    }

    // Turns "box.local" into 3 "box" 5 "local" 0; an empty string gives just the closing zero.
    // Each dot splits, so a label cannot itself contain one, and labels must stay within 63 bytes
    // because larger length bytes have another meaning in DNS.
    static std::vector<std::uint8_t> encodeName(std::string_view dotted) {
        std::vector<std::uint8_t> out;
        std::size_t start = 0;
        while (start < dotted.size()) {
            std::size_t dot = dotted.find('.', start);
            if (dot == std::string_view::npos)
                dot = dotted.size();
            out.push_back(static_cast<std::uint8_t>(dot - start));
            out.insert(out.end(), dotted.begin() + start, dotted.begin() + dot);
            start = dot + 1;
        }
        out.push_back(0);
        return out;
    }

  private:
    void u16(std::uint16_t v) {
        b_.push_back(static_cast<std::uint8_t>(v >> 8));
        b_.push_back(static_cast<std::uint8_t>(v));
    }
    void name(std::string_view dotted) {
        auto n = encodeName(dotted);
        b_.insert(b_.end(), n.begin(), n.end());
    }
    // Adds one to a big-endian count in place, with the carry: 0x00ff becomes 0x0100.
    void bump(std::size_t at) {
        std::uint16_t v = static_cast<std::uint16_t>((b_[at] << 8) | b_[at + 1]) + 1;
        b_[at] = static_cast<std::uint8_t>(v >> 8);
        b_[at + 1] = static_cast<std::uint8_t>(v);
    }
    std::vector<std::uint8_t> b_;
};

}  // namespace qvtest
