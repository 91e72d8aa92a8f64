// Merging DNS-SD records into NAS units.
#include "inspection/unit_book.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <set>

#include "core/text.hpp"
#include "core/utf8.hpp"

namespace qv {

namespace {

// "name._service._tcp.local" split into the instance label and the service; false when the
// name has another form.
bool splitInstance(const std::vector<std::string>& labels, std::string& name,
                   std::string& service) {
    // Counts labels, not dots, so an instance name may itself contain dots. "My.NAS", "_http",
    // "_tcp", "local" gives the name "My.NAS" and the service "_http._tcp".
    if (labels.size() != 4 || lowerAscii(labels[3]) != "local" || lowerAscii(labels[2]) != "_tcp")
        return false;
    name = labels[0];
    service = lowerAscii(labels[1]) + "._tcp";
    // Services that were not asked for are turned away. The outputs are already written by then,
    // so callers may use them only when the result is true.
    return std::find(std::begin(kMdnsServices), std::end(kMdnsServices), service) !=
           std::end(kMdnsServices);
}

std::string senderKey(const netAddress& sender) {
    return sender.text();
}

// The value of key=value among TXT strings (key compared without case), or nothing.
std::optional<std::string> txtValue(const std::vector<std::string>& texts, std::string_view key) {
    // The first match wins and only the first "=" separates, so a value may contain more of them.
    // The key has to be passed in lower case.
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
        // For "a=1,Model=X" (11 bytes) the parts are bytes 0 to 2 and 4 to 10; start then becomes
        // 12 and the loop ends. An empty part, as after a trailing comma, has no "=" and is passed
        // over.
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

// Makes text from the network fit for display. max counts bytes of UTF-8, not characters.
std::string displayText(std::string_view raw, std::size_t max) {
    std::string out;
    for (std::size_t i = 0; i < raw.size();) {
        std::size_t len = 1;
        char32_t cp = decodeUtf8(raw, i, len);
        i += len;
        // Undecodable input becomes the replacement character, so it stays visible instead of
        // vanishing.
        if (cp == notACharacter)
            cp = 0xFFFD;
        // Control characters and the Unicode line and paragraph separators are dropped, which
        // keeps the result on one line.
        if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0) || cp == 0x2028 || cp == 0x2029)
            continue;
        std::string piece;
        appendUtf8(piece, cp);
        // Stops before a character that does not fit whole: with max 63 and 62 bytes written, a
        // two-byte "ä" ends the text at 62.
        if (out.size() + piece.size() > max)
            break;
        out += piece;
    }
    return out;
}

bool unitBook::noisy(unsigned scope, const std::string& key) const {
    return noisy_.contains({scope, key});
}

// Adds one reply to what earlier calls gathered. Entries are keyed by scope and lower-cased name,
// so records of the same instance meet in one entry even when they come in different replies.
void unitBook::add(const std::vector<mdnsRecord>& records, const netAddress& sender,
                   unsigned scope) {
    const std::pair<unsigned, std::string> who{scope, senderKey(sender)};
    // Asked only before a new entry is made; updates to known ones are not limited. A sender at
    // its own limit is marked noisy, and units() then leaves out its earlier entries too. A full
    // book refuses without marking anyone.
    auto room = [&] {
        if (perSender_[who] >= kMaxPerSender) {
            noisy_.insert(who);
            return false;
        }
        return instances_.size() + hosts_.size() < kMaxEntries;
    };
    // Finds or creates the entry; null when the name has the wrong form or there is no room. An
    // existing entry keeps its first sender, even if another one announces it later.
    auto instanceFor = [&](const std::vector<std::string>& labels) -> instance* {
        std::string name, service;
        if (!splitInstance(labels, name, service))
            return nullptr;
        const auto key = std::make_pair(scope, lowerAscii(joinLabels(labels)));
        auto it = instances_.find(key);
        if (it == instances_.end()) {
            if (!room())
                return nullptr;
            ++perSender_[who];
            instance in;
            in.name = name;
            in.service = service;
            in.sender = sender;
            in.scope = scope;
            it = instances_.emplace(key, std::move(in)).first;
        }
        return &it->second;
    };
    // Two passes: instances and hosts first, so that the order of sections does not matter.
    for (const auto& r : records) {
        switch (r.type) {
            case mdnsRecord::kind::ptr:
                // The owner of a PTR record is the service type; the instance is its target. This
                // may create an entry that has only a name until SRV and TXT arrive.
                instanceFor(r.target);
                break;
            case mdnsRecord::kind::srv:
                // A later SRV replaces the host. hostKey is the lower-cased form, the same as the
                // keys of hosts_.
                if (auto* in = instanceFor(r.owner); in && !r.target.empty()) {
                    in->host = joinLabels(r.target);
                    in->hostKey = lowerAscii(in->host);
                }
                break;
            case mdnsRecord::kind::txt:
                // A later TXT record replaces the whole list; strings are not merged.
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
        if (!isHomeAddress(r.address))
            continue;
        const auto key = std::make_pair(scope, lowerAscii(joinLabels(r.owner)));
        auto it = hosts_.find(key);
        if (it == hosts_.end()) {
            if (!room())
                continue;
            ++perSender_[who];
            // The first sender to announce the host is stored with it, and units() ignores these
            // addresses if that sender turns noisy.
            it = hosts_.emplace(key, hostEntry{{}, who.second}).first;
        }
        auto& list = it->second.addresses;
        // Addresses from later replies are added to the earlier ones, without duplicates and up to
        // kMaxAddresses.
        if (list.size() < kMaxAddresses &&
            std::find(list.begin(), list.end(), r.address) == list.end())
            list.push_back(r.address);
    }
}

std::vector<nasUnit> unitBook::units() const {
    // One unit per host name and interface; an instance without SRV stands for its sender.
    struct gathered {
        std::vector<const instance*> parts;
    };
    std::map<std::pair<unsigned, std::string>, gathered> groups;
    // A reply cut short (legacy unicast answers end at 512 bytes) may bring an instance without
    // its SRV record: it belongs to the host that its sender announced for another instance.
    std::map<std::pair<unsigned, std::string>, std::string> hostOfSender;
    for (const auto& [key, in] : instances_) {
        // emplace keeps the first host found when a sender announced several.
        if (!in.hostKey.empty())
            hostOfSender.emplace(std::make_pair(in.scope, senderKey(in.sender)), in.hostKey);
    }
    for (const auto& [key, in] : instances_) {
        if (noisy(in.scope, senderKey(in.sender)))
            continue;
        std::string id = in.hostKey;
        if (id.empty()) {
            auto h = hostOfSender.find({in.scope, senderKey(in.sender)});
            // Example: a sender gives _http._tcp with the host nas.local and _smb._tcp without
            // SRV; both land in the group nas.local. With no host known at all, the "@" keeps the
            // address from being mistaken for a host name.
            id = h != hostOfSender.end() ? h->second : "@" + senderKey(in.sender);
        }
        groups[{in.scope, id}].parts.push_back(&in);
    }
    // Order of preference for the unit's name. The fixed indices into byService below depend on
    // it: 0 is http, 1 qdiscover, 2 smb, 3 device-info.
    static constexpr std::string_view nameOrder[] = {"_http._tcp", "_qdiscover._tcp", "_smb._tcp",
                                                     "_device-info._tcp", "_workstation._tcp"};
    std::vector<nasUnit> out;
    for (const auto& [key, g] : groups) {
        nasUnit u;
        u.scope = key.first;
        const instance* byService[std::size(nameOrder)] = {};
        for (const instance* in : g.parts) {
            for (std::size_t k = 0; k < std::size(nameOrder); ++k) {
                // Of several instances of one service, the first in the group is kept.
                if (in->service == nameOrder[k] && !byService[k])
                    byService[k] = in;
            }
            if (!in->host.empty() && u.host.empty())
                u.host = in->host;
        }
        const instance* http = byService[0];
        const instance* qdiscover = byService[1];
        const instance* deviceInfo = byService[3];
        u.smb = byService[2] != nullptr;
        u.deviceInfo = deviceInfo != nullptr;
        // A host may announce several web services, so byService[0] need not be the one with the
        // vendor field. All are searched, and the match also supplies the name further down.
        for (const instance* in : g.parts) {
            if (in->service == "_http._tcp" &&
                lowerAscii(txtValue(in->texts, "vendor").value_or("")) == "synology") {
                http = in;
                u.platform = "synology";
                u.model = txtValue(in->texts, "model").value_or("");
            }
        }
        // Reached only when no Synology vendor field was found. The display model is preferred to
        // the plain model.
        if (u.platform.empty() && qdiscover) {
            u.platform = "qnap";
            u.model = commaValue(qdiscover->texts, "displaymodel")
                          .value_or(commaValue(qdiscover->texts, "model").value_or(""));
        }
        // Fills in a model only; the platform stays empty, so the unit is listed without a known
        // make.
        if (u.platform.empty() && deviceInfo)
            u.model = txtValue(deviceInfo->texts, "model").value_or("");
        const instance* named = u.platform == "qnap" ? qdiscover : nullptr;
        // For QNAP named is already set and the loop does not run; otherwise the first service
        // present in nameOrder gives the name.
        for (std::size_t k = 0; !named && k < std::size(nameOrder); ++k)
            named = byService[k];
        if (u.platform == "synology" && http)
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
        // A name that was empty or lost all its characters falls back to the first part of the
        // host: nas.local gives "nas".
        if (u.name.empty() && !u.host.empty())
            u.name = displayText(u.host.substr(0, u.host.find('.')), 63);

        // Addresses: the host's records; else the sender's own address.
        std::vector<netAddress> addrs;
        if (auto h = hosts_.find({key.first, lowerAscii(u.host)});
            !u.host.empty() && h != hosts_.end() && !noisy(key.first, h->second.senderKey))
            addrs = h->second.addresses;
        // Used when the host has no address records, or they came from a noisy sender. The sender
        // must itself pass the home address test.
        if (addrs.empty() && !g.parts.empty() && isHomeAddress(g.parts.front()->sender))
            addrs.push_back(g.parts.front()->sender);
        // IPv4 moves to the front while the order within each family is kept; the first address
        // also decides ties in the sort below.
        std::stable_partition(addrs.begin(), addrs.end(),
                              [](const netAddress& a) { return a.family == AF_INET; });
        u.addresses = std::move(addrs);
        // The sort relies on this: it reads addresses.front(), which needs a non-empty list.
        if (u.addresses.empty() || u.name.empty())
            continue;
        out.push_back(std::move(u));
    }
    // Names are compared without case. Equal names are ordered by address as text, not by numeric
    // value.
    std::sort(out.begin(), out.end(), [](const nasUnit& a, const nasUnit& b) {
        const std::string la = lowerAscii(a.name), lb = lowerAscii(b.name);
        if (la != lb)
            return la < lb;
        return a.addresses.front().text() < b.addresses.front().text();
    });
    return out;
}

}  // namespace qv
