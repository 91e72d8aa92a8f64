// What the replies of one search tell about the NAS units on the network: records gathered per
// responder and interface, merged into units with make, model and addresses. No I/O.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "inspection/mdns.hpp"
#include "nas/address.hpp"

namespace qv {

inline constexpr std::size_t kMaxUnits = 32;

struct nasUnit {
    std::string name;      // announced instance name, else the host name
    std::string platform;  // "ugreen", "synology", "qnap" or ""
    std::string model;
    std::string host;                   // announced host name, e.g. "nas.local" (may be empty)
    std::vector<netAddress> addresses;  // private or link-local; IPv4 first
    unsigned scope = 0;                 // interface index the unit answered on
    std::optional<bool> ssh;            // SSH banner read, refused, or no answer
    bool smb = false;                   // offers _smb._tcp
    bool deviceInfo = false;            // offers _device-info._tcp
};

// Gathers records. Each responder (sender address and interface) may add only a bounded number
// of instances and host names; a responder that offers more is no NAS but a flood, and nothing
// it said is listed, so one noisy sender can neither crowd out the others nor fill the list.
class unitBook {
  public:
    static constexpr std::size_t kMaxPerSender = 16;
    static constexpr std::size_t kMaxEntries = 256;
    static constexpr std::size_t kMaxAddresses = 8;

    void add(const std::vector<mdnsRecord>& records, const netAddress& sender, unsigned scope);

    // The units so far, each with make and model where the records tell them (a UGREEN unit
    // only shows as a unit with _smb._tcp or _device-info._tcp; the heartbeat check is the
    // caller's). SSH is unknown. Sorted by name, then by first address; at most kMaxUnits.
    std::vector<nasUnit> units() const;

  private:
    struct instance {
        std::string name;     // the first label, as sent
        std::string service;  // e.g. "_http._tcp", lower case
        std::string hostKey;  // lower-case host name (from SRV), may be empty
        std::string host;
        std::vector<std::string> texts;
        netAddress sender;
        unsigned scope = 0;
    };
    struct hostEntry {
        std::vector<netAddress> addresses;
        std::string senderKey;
    };
    bool noisy(unsigned scope, const std::string& senderKey) const;

    // Keyed by interface and lower-case name: the same name heard on two links is two units.
    std::map<std::pair<unsigned, std::string>, instance> instances_;
    std::map<std::pair<unsigned, std::string>, hostEntry> hosts_;
    std::map<std::pair<unsigned, std::string>, std::size_t> perSender_;
    std::set<std::pair<unsigned, std::string>> noisy_;
};

// A name or model as the page may show it: valid UTF-8 (other bytes replaced), no control
// characters, at most max bytes.
std::string displayText(std::string_view raw, std::size_t max);

}  // namespace qv
