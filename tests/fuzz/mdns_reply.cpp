// Replies to the network search: whatever arrives, reading it stays within its bounds, and the
// units made from it offer only home-network addresses, names under .local and clean, bounded
// texts.
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "fuzz/fuzz_common.hpp"
#include "search/mdns.hpp"
#include "search/unit_book.hpp"

namespace {

bool cleanText(const std::string& s, std::size_t max) {
    if (s.size() > max)
        return false;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len = 1;
        const char32_t cp = qv::decodeUtf8(s, i, len);
        if (cp == qv::notACharacter || cp < 0x20 || (cp >= 0x200b && cp <= 0x200f) ||
            (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069))
            return false;
        i += len;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The input is a sequence of replies, each preceded by its two-byte length.
    qv::unitBook book;
    const qv::netAddress sender = *qv::parseAddress("10.78.0.9");
    std::size_t at = 0;
    while (at + 2 <= size) {
        const std::size_t len =
            std::min<std::size_t>((data[at] << 8) | data[at + 1], size - at - 2);
        const std::span<const std::uint8_t> reply(data + at + 2, len);
        at += 2 + len;
        const auto records = qv::readMdnsReply(reply);
        if (records.size() > qv::kMdnsMaxRecords)
            qvfuzz::broken("too many records");
        for (const auto& r : records) {
            if (r.texts.size() > qv::kMdnsMaxTexts)
                qvfuzz::broken("too many texts");
            if (r.owner.size() > 127 || r.target.size() > 127)
                qvfuzz::broken("name too long");
            for (const auto& l : r.owner) {
                if (l.size() > 63)
                    qvfuzz::broken("label too long");
            }
        }
        book.add(records, sender, 2);
    }
    const auto units = book.units();
    if (units.size() > qv::unitBook::kMaxPerSender)
        qvfuzz::broken("one sender made too many units");
    for (const auto& u : units) {
        if (!cleanText(u.name, 63) || !cleanText(u.model, 64) || !cleanText(u.host, 253))
            qvfuzz::broken("unclean text");
        if (!u.host.empty() && !qv::lowerAscii(u.host).ends_with(".local"))
            qvfuzz::broken("host name outside the link");
        if (u.addresses.empty() || u.addresses.size() > qv::unitBook::kMaxAddresses)
            qvfuzz::broken("address count");
        for (const auto& a : u.addresses) {
            if (!qv::isHomeAddress(a))
                qvfuzz::broken("address outside the home network");
        }
        // Only a heartbeat probe tells a UGREEN NAS; the records tell the other makes.
        if (u.platform == qv::nasPlatform::ugreen)
            qvfuzz::broken("make the records cannot tell");
    }
    return 0;
}
