// Merging DNS-SD records into NAS units, sender by sender.
#include "search/unit_book.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <map>

#include "core/text.hpp"
#include "core/utf8.hpp"

namespace qv {

namespace {

static_assert(std::size(kMdnsServices) == static_cast<std::size_t>(unitService::smb) + 1,
              "one service type per service the search asks for");

// "name._service._tcp.local" split into the instance label and the service type; false when
// the name has another form or another service.
bool splitInstance(const std::vector<std::string>& labels, std::string& name,
                   unitService& service) {
    if (labels.size() != 4 || lowerAscii(labels[3]) != "local" || lowerAscii(labels[2]) != "_tcp")
        return false;
    const std::string type = lowerAscii(labels[1]) + "._tcp";
    const auto* found = std::find(std::begin(kMdnsServices), std::end(kMdnsServices), type);
    if (found == std::end(kMdnsServices))
        return false;
    name = labels[0];
    service = static_cast<unitService>(found - std::begin(kMdnsServices));
    return true;
}

std::string senderText(const netAddress& sender) {
    return sender.text();
}

// A name under "local.", the link's own names.
bool localName(const std::vector<std::string>& labels) {
    return labels.size() >= 2 && lowerAscii(labels.back()) == "local";
}

// The value of key=value among TXT strings (key compared without case), or nothing.
std::optional<std::string> txtValue(const std::vector<std::string>& texts, std::string_view key) {
    for (const auto& t : texts) {
        const auto eq = t.find('=');
        if (eq != std::string::npos && lowerAscii(t.substr(0, eq)) == key)
            return t.substr(eq + 1);
    }
    return std::nullopt;
}

// QNAP puts its fields in one string separated by commas.
std::optional<std::string> commaValue(const std::vector<std::string>& texts, std::string_view key) {
    for (const auto& t : texts) {
        std::size_t start = 0;
        while (start <= t.size()) {
            std::size_t end = t.find(',', start);
            if (end == std::string::npos)
                end = t.size();
            const std::string part = t.substr(start, end - start);
            const auto eq = part.find('=');
            if (eq != std::string::npos && lowerAscii(part.substr(0, eq)) == key)
                return part.substr(eq + 1);
            start = end + 1;
        }
    }
    return std::nullopt;
}

}  // namespace

std::string displayText(std::string_view raw, std::size_t max) {
    std::string out;
    for (std::size_t i = 0; i < raw.size();) {
        std::size_t len = 1;
        char32_t cp = decodeUtf8(raw, i, len);
        i += len;
        if (cp == notACharacter)
            cp = 0xFFFD;
        // Controls, line and paragraph separators, and the invisible and direction-changing
        // marks (zero-width spaces and joiners, LRM/RLM, embeddings, overrides, isolates), which
        // could hide or reverse what the page shows next to the text.
        if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0) || cp == 0x2028 || cp == 0x2029 ||
            (cp >= 0x200b && cp <= 0x200f) || (cp >= 0x202a && cp <= 0x202e) ||
            (cp >= 0x2066 && cp <= 0x2069))
            continue;
        std::string piece;
        appendUtf8(piece, cp);
        if (out.size() + piece.size() > max)
            break;
        out += piece;
    }
    return out;
}

bool unitBook::claim(const senderKey& who, bool host, const key& k) {
    auto mine = bySender_.find(who);
    const std::size_t count = mine == bySender_.end() ? 0 : mine->second.size();
    if (count >= kMaxPerSender || !makeRoom(count))
        return false;
    bySender_[who].push_back({host, k});
    return true;
}

unitBook::instance* unitBook::instanceFor(const std::vector<std::string>& labels,
                                          const netAddress& sender, unsigned scope) {
    std::string name;
    unitService service = unitService::http;
    if (!splitInstance(labels, name, service))
        return nullptr;
    const std::string from = senderText(sender);
    const key k{scope, from, lowerAscii(joinLabels(labels))};
    auto it = instances_.find(k);
    if (it == instances_.end()) {
        if (!claim({scope, from}, false, k))
            return nullptr;
        instance in;
        in.name = name;
        in.service = service;
        in.sender = sender;
        in.scope = scope;
        it = instances_.emplace(k, std::move(in)).first;
    }
    return &it->second;
}

void unitBook::addAddress(const mdnsRecord& r, const netAddress& sender, unsigned scope) {
    if (!isHomeAddress(r.address) || !localName(r.owner))
        return;
    const std::string from = senderText(sender);
    const key k{scope, from, lowerAscii(joinLabels(r.owner))};
    auto it = hosts_.find(k);
    if (it == hosts_.end()) {
        if (!claim({scope, from}, true, k))
            return;
        it = hosts_.emplace(k, std::vector<netAddress>{}).first;
    }
    auto& list = it->second;
    if (list.size() < kMaxAddresses && std::find(list.begin(), list.end(), r.address) == list.end())
        list.push_back(r.address);
}

void unitBook::add(const std::vector<mdnsRecord>& records, const netAddress& sender,
                   unsigned scope) {
    // Two passes: instances and hosts first, so that the order of sections does not matter.
    for (const auto& r : records) {
        switch (r.type) {
            case mdnsRecord::kind::ptr:
                instanceFor(r.target, sender, scope);
                break;
            case mdnsRecord::kind::srv:
                // Only a host of the link's own names (".local") is taken: a unit never offers
                // a name that leads off the home network.
                if (auto* in = instanceFor(r.owner, sender, scope); in && localName(r.target)) {
                    in->host = joinLabels(r.target);
                    in->hostKey = lowerAscii(in->host);
                }
                break;
            case mdnsRecord::kind::txt:
                if (auto* in = instanceFor(r.owner, sender, scope))
                    in->texts = r.texts;
                break;
            default:
                break;
        }
    }
    for (const auto& r : records) {
        if (r.type == mdnsRecord::kind::a || r.type == mdnsRecord::kind::aaaa)
            addAddress(r, sender, scope);
    }
}

bool unitBook::makeRoom(std::size_t mine) {
    if (instances_.size() + hosts_.size() < kMaxEntries)
        return true;
    auto largest = bySender_.end();
    for (auto it = bySender_.begin(); it != bySender_.end(); ++it) {
        if (largest == bySender_.end() || it->second.size() > largest->second.size())
            largest = it;
    }
    // It gives up its latest entry only while it keeps more than the newcomer then has, so two
    // senders never take an entry back and forth.
    if (largest == bySender_.end() || largest->second.size() < mine + 2)
        return false;
    const entry last = largest->second.back();
    largest->second.pop_back();
    if (last.host)
        hosts_.erase(last.k);
    else
        instances_.erase(last.k);
    return true;
}

std::map<unitBook::key, unitBook::group> unitBook::groups() const {
    // A reply cut short (legacy unicast answers end at 512 bytes) may bring an instance without
    // its SRV record: it belongs to the host that its sender announced for another instance.
    std::map<senderKey, std::string> hostOfSender;
    for (const auto& [k, in] : instances_) {
        if (!in.hostKey.empty())
            hostOfSender.emplace(senderKey{in.scope, std::get<1>(k)}, in.hostKey);
    }
    // One unit per sender, interface and host name; an instance without SRV stands for its
    // sender.
    std::map<key, group> out;
    for (const auto& [k, in] : instances_) {
        const auto& [scope, from, name] = k;
        std::string id = in.hostKey;
        if (id.empty()) {
            auto h = hostOfSender.find({scope, from});
            id = h != hostOfSender.end() ? h->second : std::string();
        }
        out[{scope, from, id}].push_back(&in);
    }
    return out;
}

// The first instance of each service type in a group, the Synology one among the web servers,
// and the first host name announced.
struct unitBook::offers {
    const instance* http = nullptr;
    const instance* synology = nullptr;  // the last _http._tcp whose vendor is Synology
    const instance* qdiscover = nullptr;
    const instance* deviceInfo = nullptr;
    const instance* workstation = nullptr;
    const instance* smb = nullptr;
    std::string host;

    explicit offers(const group& parts) {
        for (const instance* in : parts) {
            const instance*& first = of(in->service);
            if (!first)
                first = in;
            if (in->service == unitService::http &&
                lowerAscii(txtValue(in->texts, "vendor").value_or("")) == "synology")
                synology = in;
            if (!in->host.empty() && host.empty())
                host = in->host;
        }
    }

    const instance*& of(unitService s) {
        switch (s) {
            case unitService::http:
                return http;
            case unitService::qdiscover:
                return qdiscover;
            case unitService::deviceInfo:
                return deviceInfo;
            case unitService::workstation:
                return workstation;
            case unitService::smb:
                break;
        }
        return smb;
    }

    // A Synology unit tells its make and model in its web server's TXT, a QNAP unit in its
    // discovery service's; another unit may tell a model in its device information.
    void make(nasUnit& u) const {
        if (synology) {
            u.platform = nasPlatform::synology;
            u.model = txtValue(synology->texts, "model").value_or("");
        } else if (qdiscover) {
            u.platform = nasPlatform::qnap;
            u.model = commaValue(qdiscover->texts, "displaymodel")
                          .value_or(commaValue(qdiscover->texts, "model").value_or(""));
        } else if (deviceInfo) {
            u.model = txtValue(deviceInfo->texts, "model").value_or("");
        }
    }

    // The name as announced by the service of the unit's make, else by the first service of
    // web server, QNAP discovery, file server, device information and workstation.
    std::string name() const {
        const instance* named = synology ? synology : qdiscover;
        for (const instance* in : {http, smb, deviceInfo, workstation}) {
            if (!named)
                named = in;
        }
        if (!named)
            return {};
        std::string raw = named->name;
        if (named->service == unitService::workstation) {
            // "host [00:11:22:33:44:55]": the host part.
            if (auto b = raw.rfind(" ["); b != std::string::npos && raw.ends_with("]"))
                raw.resize(b);
        }
        return raw;
    }
};

std::optional<nasUnit> unitBook::describe(const key& k, const group& parts) const {
    const offers o(parts);
    nasUnit u;
    u.scope = std::get<0>(k);
    u.smb = o.smb != nullptr;
    u.deviceInfo = o.deviceInfo != nullptr;
    o.make(u);
    u.name = displayText(o.name(), 63);
    u.model = displayText(u.model, 64);
    u.host = displayText(o.host, 253);
    if (u.name.empty() && !u.host.empty())
        u.name = displayText(u.host.substr(0, u.host.find('.')), 63);

    // Addresses: what the same sender announced for the host; else the sender's own address.
    const netAddress sender = parts.front()->sender;
    std::vector<netAddress> addrs;
    if (auto h = hosts_.find({u.scope, std::get<1>(k), lowerAscii(u.host)});
        !u.host.empty() && h != hosts_.end())
        addrs = h->second;
    if (addrs.empty() && isHomeAddress(sender))
        addrs.push_back(sender);
    std::stable_partition(addrs.begin(), addrs.end(),
                          [](const netAddress& a) { return a.family == AF_INET; });
    u.addresses = std::move(addrs);
    u.sender = sender;
    if (u.addresses.empty() || u.name.empty())
        return std::nullopt;
    return u;
}

namespace {

bool contains(const nasUnit& u, const netAddress& x) {
    return std::find(u.addresses.begin(), u.addresses.end(), x) != u.addresses.end();
}

// A device answers the IPv6 query from its IPv6 address with what it told the IPv4 one (or
// less). Such an answer is no unit of its own when an IPv4 sender announced that address and
// every address of the answer for the same host, name, make and model: it adds nothing, and
// the IPv4 sender's entry keeps exactly its own addresses. (A device announcing another's
// IPv6 address can thus hide that device's IPv6 duplicate, never its IPv4 entry.)
bool repeats(const nasUnit& ipv4, const nasUnit& ipv6) {
    return ipv4.sender.family == AF_INET && ipv6.sender.family == AF_INET6 &&
           ipv4.scope == ipv6.scope && lowerAscii(ipv4.host) == lowerAscii(ipv6.host) &&
           ipv4.name == ipv6.name && ipv4.platform == ipv6.platform && ipv4.model == ipv6.model &&
           contains(ipv4, ipv6.sender) &&
           std::all_of(ipv6.addresses.begin(), ipv6.addresses.end(),
                       [&](const netAddress& x) { return contains(ipv4, x); });
}

// The units without the IPv6 answers that repeat an IPv4 sender's unit; what those offer is
// added to that unit's services.
std::vector<nasUnit> merged(std::vector<nasUnit> found) {
    std::map<std::pair<unsigned, std::string>, std::vector<std::size_t>> byHost;
    for (std::size_t i = 0; i < found.size(); ++i) {
        if (!found[i].host.empty())
            byHost[{found[i].scope, lowerAscii(found[i].host)}].push_back(i);
    }
    std::vector<bool> repeated(found.size(), false);
    for (const auto& [hostKey, members] : byHost) {
        for (std::size_t y : members) {
            for (std::size_t x : members) {
                if (repeated[x] || !repeats(found[x], found[y]))
                    continue;
                found[x].smb = found[x].smb || found[y].smb;
                found[x].deviceInfo = found[x].deviceInfo || found[y].deviceInfo;
                repeated[y] = true;
                break;
            }
        }
    }
    std::vector<nasUnit> out;
    for (std::size_t i = 0; i < found.size(); ++i) {
        if (!repeated[i])
            out.push_back(std::move(found[i]));
    }
    return out;
}

}  // namespace

std::vector<nasUnit> unitBook::units() const {
    std::vector<nasUnit> found;
    for (const auto& [k, parts] : groups()) {
        if (auto u = describe(k, parts))
            found.push_back(std::move(*u));
    }
    std::vector<nasUnit> out = merged(std::move(found));
    std::stable_sort(out.begin(), out.end(), [](const nasUnit& a, const nasUnit& b) {
        const std::string la = lowerAscii(a.name), lb = lowerAscii(b.name);
        if (la != lb)
            return la < lb;
        return a.addresses.front().text() < b.addresses.front().text();
    });
    return out;
}

std::vector<nasUnit> nasUnits(std::vector<nasUnit> units) {
    std::erase_if(units, [](const nasUnit& u) { return !u.platform && !u.smb; });
    return units;
}

std::vector<std::size_t> rankOrder(const std::vector<nasUnit>& units) {
    struct rank {
        bool unknown;
        std::size_t round;  // the unit's place among its sender's units
        int kind;           // 0: a make and SSH answered, 1: a make, 2: none
        std::string name;
        std::string address;
        auto operator<=>(const rank&) const = default;
    };
    std::vector<rank> ranks;
    ranks.reserve(units.size());
    for (const nasUnit& u : units) {
        const int kind = !u.platform ? 2 : (u.ssh == true ? 0 : 1);
        ranks.push_back({!u.known, 0, kind, lowerAscii(u.name),
                         u.addresses.empty() ? std::string() : u.addresses.front().text()});
    }
    std::map<std::pair<unsigned, std::string>, std::vector<std::size_t>> bySender;
    for (std::size_t i = 0; i < units.size(); ++i)
        bySender[{units[i].scope, units[i].sender.text()}].push_back(i);
    for (auto& [sender, members] : bySender) {
        std::stable_sort(members.begin(), members.end(),
                         [&](std::size_t a, std::size_t b) { return ranks[a] < ranks[b]; });
        for (std::size_t n = 0; n < members.size(); ++n)
            ranks[members[n]].round = n;
    }
    std::vector<std::size_t> order(units.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return ranks[a] < ranks[b]; });
    return order;
}

std::vector<nasUnit> shortList(std::vector<nasUnit> units) {
    if (units.size() <= kMaxUnits)
        return units;
    std::vector<std::size_t> order = rankOrder(units);
    order.resize(kMaxUnits);
    std::sort(order.begin(), order.end());
    std::vector<nasUnit> out;
    out.reserve(order.size());
    for (std::size_t i : order)
        out.push_back(std::move(units[i]));
    return out;
}

std::optional<netAddress> dialAddress(const nasUnit& u) {
    for (const netAddress& a : u.addresses) {
        if (a.family == AF_INET)
            return a;
    }
    return std::nullopt;
}

}  // namespace qv
