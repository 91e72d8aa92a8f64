// DNS-SD over multicast DNS, one-shot: the query the assistant sends from an ephemeral port and
// the reading of the replies. The wire format is read by ldns; everything taken from a reply is
// bounded in size and count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/net_address.hpp"

namespace qv {

// The service types the search asks for (under "local.").
inline constexpr std::string_view kMdnsServices[] = {
    "_http._tcp", "_qdiscover._tcp", "_device-info._tcp", "_workstation._tcp", "_smb._tcp"};

// Limits on what one reply may give. A reply larger than kMdnsMaxReply is not read at all.
inline constexpr std::size_t kMdnsMaxReply = 9000;
inline constexpr std::size_t kMdnsMaxRecords = 64;
inline constexpr std::size_t kMdnsMaxTexts = 32;

// One record of a reply. Names are lists of labels, as sent (a label may hold any byte but is
// at most 63 bytes long).
struct mdnsRecord {
    enum class kind { ptr, srv, txt, a, aaaa };
    kind type = kind::ptr;
    std::vector<std::string> owner;
    std::vector<std::string> target;  // PTR: the instance; SRV: the host
    int port = 0;                     // SRV
    std::vector<std::string> texts;   // TXT, at most kMdnsMaxTexts
    netAddress address;               // A, AAAA
};

// The query for PTR records of every service type in kMdnsServices, with the given id.
[[nodiscard]] std::vector<std::uint8_t> mdnsQuery(std::uint16_t id);

// The PTR, SRV, TXT, A and AAAA records of the answer and additional sections of a reply
// (a message with the response flag and no error code); other records are skipped. A message
// that is no such reply, too large or malformed gives nothing.
[[nodiscard]] std::vector<mdnsRecord> readMdnsReply(std::span<const std::uint8_t> message);

// Labels joined by dots, for names shown to people and, in ASCII lower case, for comparing.
std::string joinLabels(const std::vector<std::string>& labels);

}  // namespace qv
