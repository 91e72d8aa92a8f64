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

// The service types the search asks for, in the order of kMdnsServices.
enum class unitService { http, qdiscover, deviceInfo, workstation, smb };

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
    netAddress sender;   // the address the unit's records came from
};

// Gathers records. Everything is kept per sender (address and interface): a unit's addresses are
// those its own sender announced, and a name announced by two senders makes two units, so no
// device can take over another's entry. Each sender may add a bounded number of instances and
// host names; what it offers beyond that is dropped, what it sent before stays. When the book is
// full, a sender's new entry takes the place of the latest entry of the sender with the most,
// as long as that one keeps more than the newcomer then has: a flood from many senders costs
// each of them its last entries, never its first, and every sender keeps at least one.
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
    // Interface and sender address.
    using senderKey = std::pair<unsigned, std::string>;
    struct entry {
        bool host = false;  // in hosts_, else in instances_
        key k;
    };
    struct instance {
        std::string name;  // the first label, as sent
        unitService service = unitService::http;
        std::string hostKey;  // lower-case host name (from SRV), may be empty
        std::string host;
        std::vector<std::string> texts;
        netAddress sender;
        unsigned scope = 0;
    };

    std::map<key, instance> instances_;
    std::map<key, std::vector<netAddress>> hosts_;
    // Each sender's entries in the order they came.
    std::map<senderKey, std::vector<entry>> bySender_;

    // The instances that make one unit: those of one sender, interface and host name.
    using group = std::vector<const instance*>;
    // What one group offers, service by service.
    struct offers;

    // A new instance or host name of this sender: refused beyond the sender's share and when no
    // other sender can give up an entry for it; what the sender already gave stays.
    bool claim(const senderKey& who, bool host, const key& k);
    // The sender's instance of that name, made when new; none for another kind of name or
    // without room.
    instance* instanceFor(const std::vector<std::string>& labels, const netAddress& sender,
                          unsigned scope);
    // An A or AAAA record of a home address under ".local", kept for its host name.
    void addAddress(const mdnsRecord& r, const netAddress& sender, unsigned scope);
    // Room for one more entry of a sender that has mine: true when the book has room or the
    // latest entry of the sender with the most could go.
    bool makeRoom(std::size_t mine);

    std::map<key, group> groups() const;
    // The unit a group stands for; none without a name or an address.
    std::optional<nasUnit> describe(const key& k, const group& parts) const;
};

// The units the page may list: those with a make and the plain file servers (_smb._tcp)
// without one; printers and other devices are left out. Order kept.
std::vector<nasUnit> nasUnits(std::vector<nasUnit> units);

// The order in which units earn a place in a list that cannot hold them all: the units on
// record as known first; then each sender's best unit before any sender's second, and so on;
// within that, units of a known make whose SSH answered, then the others of a known make, then
// the rest; then by name and first address. Indexes into units.
std::vector<std::size_t> rankOrder(const std::vector<nasUnit>& units);

// The list the page gets: at most kMaxUnits of the units, the first of rankOrder, in the order
// they were given (the search gives them sorted by name).
std::vector<nasUnit> shortList(std::vector<nasUnit> units);

// The address a sign-in can dial: the unit's first IPv4 address. A unit with IPv6 addresses
// only has none (its link-local addresses need an interface the dial cannot name).
std::optional<netAddress> dialAddress(const nasUnit& u);

// A name or model as the page may show it: valid UTF-8 (other bytes replaced), no control,
// invisible or direction-changing characters, at most max bytes.
std::string displayText(std::string_view raw, std::size_t max);

}  // namespace qv
