// What the replies of one search tell about the NAS units on the network: records gathered per
// sender (address and interface), merged into units with make, model and addresses. No I/O.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/net_address.hpp"
#include "core/platform.hpp"
#include "search/mdns.hpp"

namespace qv {

inline constexpr std::size_t kMaxUnits = 32;

struct nasUnit {
    std::string name;                     // announced instance name, else the host name
    std::optional<nasPlatform> platform;  // none: a device of no known make
    std::string model;
    std::string host;                   // announced host name under .local, e.g. "nas.local"
    std::vector<netAddress> addresses;  // private or link-local; IPv4 first
    unsigned scope = 0;                 // interface index the unit answered on
    std::optional<bool> ssh;            // SSH banner read, refused, or no answer
    bool smb = false;                   // offers _smb._tcp
    bool deviceInfo = false;            // offers _device-info._tcp
    bool known = false;  // a host key is on record for its IPv4 address (the session's to tell)
};

// Gathers records. Everything is kept per sender (address and interface): a unit's addresses are
// those its own sender announced, and a name announced by two senders makes two units, so no
// device can take over another's entry. Each sender may add a bounded number of instances and
// host names; what it offers beyond that is dropped, what it sent before stays.
class unitBook {
  public:
    static constexpr std::size_t kMaxPerSender = 16;
    static constexpr std::size_t kMaxEntries = 1024;
    static constexpr std::size_t kMaxAddresses = 8;

    void add(const std::vector<mdnsRecord>& records, const netAddress& sender, unsigned scope);

    // The units so far, each with make and model where the records tell them (a UGREEN unit
    // only shows as a unit with _smb._tcp or _device-info._tcp; the heartbeat check is the
    // caller's). SSH is unknown. Sorted by name, then by first address.
    std::vector<nasUnit> units() const;

  private:
    // Interface, sender address and a lower-case name.
    using key = std::tuple<unsigned, std::string, std::string>;
    struct instance {
        std::string name;     // the first label, as sent
        std::string service;  // e.g. "_http._tcp", lower case
        std::string hostKey;  // lower-case host name (from SRV), may be empty
        std::string host;
        std::vector<std::string> texts;
        netAddress sender;
        unsigned scope = 0;
    };

    std::map<key, instance> instances_;
    std::map<key, std::vector<netAddress>> hosts_;
    std::map<std::pair<unsigned, std::string>, std::size_t> perSender_;
};

// The list the page gets: the units with a make and the plain file servers (_smb._tcp) without
// one, at most kMaxUnits, sorted by name. When there are more, units of a known make whose SSH
// answered are kept before the others.
std::vector<nasUnit> shortList(std::vector<nasUnit> units);

// The address a sign-in can dial: the unit's first IPv4 address. A unit with IPv6 addresses
// only has none (its link-local addresses need an interface the dial cannot name).
std::optional<netAddress> dialAddress(const nasUnit& u);

// A name or model as the page may show it: valid UTF-8 (other bytes replaced), no control,
// invisible or direction-changing characters, at most max bytes.
std::string displayText(std::string_view raw, std::size_t max);

}  // namespace qv
