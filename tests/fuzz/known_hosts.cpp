// Fuzz target for the known-hosts reader. The input is a file and lines appended to it (the
// first two bytes say where the file ends). Besides not crashing, the reader must keep every
// line local: appended lines never take away what the file already said about the NAS, so a
// host whose other key is on record never becomes an unknown host, a match stays a match and a
// revoked key stays revoked.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "nas/known_hosts.hpp"
#include "nas/known_hosts_line.hpp"

namespace {

// The key the NAS offers in every run.
constexpr std::string_view kOfferedType = "ssh-ed25519";
constexpr std::string_view kOfferedKey =
    "AAAAC3NzaC1lZDI1NTE5AAAAIBSQ4wuR7RGySGsgTVxy/XAiEldNLMa/iCfJ0HVhUBL8";
constexpr std::string_view kAddresses[] = {"10.77.0.2", "[10.77.0.2]:2222", "nas.local"};

bool knowsAKey(qv::knownState s) {
    return s == qv::knownState::changed || s == qv::knownState::otherTypes ||
           s == qv::knownState::match;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
    const std::size_t split =
        (std::size_t{data[0]} | (std::size_t{data[1]} << 8)) % (body.size() + 1);
    std::string file(body.substr(0, split));
    std::string appended = file;
    if (!appended.empty() && appended.back() != '\n')
        appended += '\n';
    appended += body.substr(split);

    for (std::string_view address : kAddresses) {
        const auto before = qv::lookUpKnownHosts(file, address, kOfferedType, kOfferedKey);
        const auto after = qv::lookUpKnownHosts(appended, address, kOfferedType, kOfferedKey);
        if (knowsAKey(before.state) && !knowsAKey(after.state))
            std::abort();
        if (before.state == qv::knownState::match && after.state != qv::knownState::match)
            std::abort();
        if (before.revoked && !after.revoked)
            std::abort();

        // The lines of the file keep their reading whatever follows them.
        const auto first = qv::knownHostsEntries(file, address);
        const auto both = qv::knownHostsEntries(appended, address);
        if (both.size() < first.size())
            std::abort();
        for (std::size_t i = 0; i < first.size(); ++i) {
            if (first[i].line != both[i].line || first[i].mark != both[i].mark ||
                first[i].type != both[i].type || first[i].blob != both[i].blob) {
                std::abort();
            }
        }
    }
    return 0;
}
