// Merging DNS-SD records into NAS units, sender by sender.
#include "search/unit_book.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <map>

#include "core/text.hpp"
#include "core/utf8.hpp"

namespace qv {

namespace {

// "name._service._tcp.local" split into the instance label and the service; false when the
// name has another form.
bool splitInstance(const std::vector<std::string>& labels, std::string& name,
                   std::string& service) {
    if (labels.size() != 4 || lowerAscii(labels[3]) != "local" || lowerAscii(labels[2]) != "_tcp")
        return false;
    name = labels[0];
    service = lowerAscii(labels[1]) + "._tcp";
    return std::find(std::begin(kMdnsServices), std::end(kMdnsServices), service) !=
           std::end(kMdnsServices);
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

void unitBook::add(const std::vector<mdnsRecord>& records, const netAddress& sender,
                   unsigned scope) {
    const std::string from = senderText(sender);
    const senderKey who{scope, from};
    // A new instance or host name of this sender: refused beyond the sender's share and when no
    // other sender can give up an entry for it; what the sender already gave stays.
    auto room = [&](bool host, const key& k) {
        auto mine = bySender_.find(who);
        const std::size_t count = mine == bySender_.end() ? 0 : mine->second.size();
        if (count >= kMaxPerSender || !makeRoom(count))
            return false;
        bySender_[who].push_back({host, k});
        return true;
    };
    auto instanceFor = [&](const std::vector<std::string>& labels) -> instance* {
        std::string name, service;
        if (!splitInstance(labels, name, service))
            return nullptr;
        const key k{scope, from, lowerAscii(joinLabels(labels))};
        auto it = instances_.find(k);
        if (it == instances_.end()) {
            if (!room(false, k))
                return nullptr;
            instance in;
            in.name = name;
            in.service = service;
            in.sender = sender;
            in.scope = scope;
            it = instances_.emplace(k, std::move(in)).first;
        }
        return &it->second;
    };
    // Two passes: instances and hosts first, so that the order of sections does not matter.
    for (const auto& r : records) {
        switch (r.type) {
            case mdnsRecord::kind::ptr:
                instanceFor(r.target);
                break;
            case mdnsRecord::kind::srv:
                // Only a host of the link's own names (".local") is taken: a unit never offers
                // a name that leads off the home network.
                if (auto* in = instanceFor(r.owner); in && localName(r.target)) {
                    in->host = joinLabels(r.target);
                    in->hostKey = lowerAscii(in->host);
                }
                break;
            case mdnsRecord::kind::txt:
                if (auto* in = instanceFor(r.owner))
                    in->texts = r.texts;
                break;
            default:
                break;
        }
    }
    for (const auto& r : records) {
        if (r.type != mdnsRecord::kind::a && r.type != mdnsRecord::kind::aaaa)
            continue;
        if (!isHomeAddress(r.address) || !localName(r.owner))
            continue;
        const key k{scope, from, lowerAscii(joinLabels(r.owner))};
        auto it = hosts_.find(k);
        if (it == hosts_.end()) {
            if (!room(true, k))
                continue;
            it = hosts_.emplace(k, std::vector<netAddress>{}).first;
        }
        auto& list = it->second;
        if (list.size() < kMaxAddresses &&
            std::find(list.begin(), list.end(), r.address) == list.end())
            list.push_back(r.address);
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

std::vector<nasUnit> unitBook::units() const {
    // One unit per sender, interface and host name; an instance without SRV stands for its
    // sender.
    std::map<key, std::vector<const instance*>> groups;
    // A reply cut short (legacy unicast answers end at 512 bytes) may bring an instance without
    // its SRV record: it belongs to the host that its sender announced for another instance.
    std::map<std::pair<unsigned, std::string>, std::string> hostOfSender;
    for (const auto& [k, in] : instances_) {
        if (!in.hostKey.empty())
            hostOfSender.emplace(std::make_pair(in.scope, std::get<1>(k)), in.hostKey);
    }
    for (const auto& [k, in] : instances_) {
        const auto& [scope, from, name] = k;
        std::string id = in.hostKey;
        if (id.empty()) {
            auto h = hostOfSender.find({scope, from});
            id = h != hostOfSender.end() ? h->second : std::string();
        }
        groups[{scope, from, id}].push_back(&in);
    }
    static constexpr std::string_view nameOrder[] = {"_http._tcp", "_qdiscover._tcp", "_smb._tcp",
                                                     "_device-info._tcp", "_workstation._tcp"};
    struct heard {
        nasUnit unit;
        netAddress sender;
    };
    std::vector<heard> found;
    for (const auto& [k, parts] : groups) {
        nasUnit u;
        u.scope = std::get<0>(k);
        const instance* byService[std::size(nameOrder)] = {};
        for (const instance* in : parts) {
            for (std::size_t n = 0; n < std::size(nameOrder); ++n) {
                if (in->service == nameOrder[n] && !byService[n])
                    byService[n] = in;
            }
            if (!in->host.empty() && u.host.empty())
                u.host = in->host;
        }
        const instance* http = byService[0];
        const instance* qdiscover = byService[1];
        const instance* deviceInfo = byService[3];
        u.smb = byService[2] != nullptr;
        u.deviceInfo = deviceInfo != nullptr;
        for (const instance* in : parts) {
            if (in->service == "_http._tcp" &&
                lowerAscii(txtValue(in->texts, "vendor").value_or("")) == "synology") {
                http = in;
                u.platform = nasPlatform::synology;
                u.model = txtValue(in->texts, "model").value_or("");
            }
        }
        if (!u.platform && qdiscover) {
            u.platform = nasPlatform::qnap;
            u.model = commaValue(qdiscover->texts, "displaymodel")
                          .value_or(commaValue(qdiscover->texts, "model").value_or(""));
        }
        if (!u.platform && deviceInfo)
            u.model = txtValue(deviceInfo->texts, "model").value_or("");
        const instance* named = u.platform == nasPlatform::qnap ? qdiscover : nullptr;
        for (std::size_t n = 0; !named && n < std::size(nameOrder); ++n)
            named = byService[n];
        if (u.platform == nasPlatform::synology && http)
            named = http;
        std::string rawName = named ? named->name : std::string();
        if (named && named->service == "_workstation._tcp") {
            // "host [00:11:22:33:44:55]": the host part.
            if (auto b = rawName.rfind(" ["); b != std::string::npos && rawName.ends_with("]"))
                rawName.resize(b);
        }
        u.name = displayText(rawName, 63);
        u.model = displayText(u.model, 64);
        u.host = displayText(u.host, 253);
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
            continue;
        found.push_back({std::move(u), sender});
    }

    // A device answers the IPv6 query from its IPv6 address with what it told the IPv4 one (or
    // less). Such an answer is no unit of its own when an IPv4 sender announced that address and
    // every address of the answer for the same host, name, make and model: it adds nothing, and
    // the IPv4 sender's entry keeps exactly its own addresses. (A device announcing another's
    // IPv6 address can thus hide that device's IPv6 duplicate, never its IPv4 entry.)
    auto contains = [](const nasUnit& u, const netAddress& x) {
        return std::find(u.addresses.begin(), u.addresses.end(), x) != u.addresses.end();
    };
    auto repeats = [&](const heard& ipv4, const heard& ipv6) {
        const nasUnit& a = ipv4.unit;
        const nasUnit& b = ipv6.unit;
        return ipv4.sender.family == AF_INET && ipv6.sender.family == AF_INET6 &&
               a.scope == b.scope && lowerAscii(a.host) == lowerAscii(b.host) && a.name == b.name &&
               a.platform == b.platform && a.model == b.model && contains(a, ipv6.sender) &&
               std::all_of(b.addresses.begin(), b.addresses.end(),
                           [&](const netAddress& x) { return contains(a, x); });
    };
    std::map<std::pair<unsigned, std::string>, std::vector<std::size_t>> byHost;
    for (std::size_t i = 0; i < found.size(); ++i) {
        if (!found[i].unit.host.empty())
            byHost[{found[i].unit.scope, lowerAscii(found[i].unit.host)}].push_back(i);
    }
    std::vector<bool> merged(found.size(), false);
    for (const auto& [hostKey, members] : byHost) {
        for (std::size_t y : members) {
            for (std::size_t x : members) {
                if (merged[x] || !repeats(found[x], found[y]))
                    continue;
                found[x].unit.smb = found[x].unit.smb || found[y].unit.smb;
                found[x].unit.deviceInfo = found[x].unit.deviceInfo || found[y].unit.deviceInfo;
                merged[y] = true;
                break;
            }
        }
    }

    std::vector<nasUnit> out;
    for (std::size_t i = 0; i < found.size(); ++i) {
        if (!merged[i])
            out.push_back(std::move(found[i].unit));
    }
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
