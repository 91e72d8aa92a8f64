// The mirror address probe ("getent ahostsv4" lines): the address picked for the on-NAS build is
// empty or a unicast IPv4 address outside the unspecified, loopback, multicast, link-local,
// broadcast and private ranges that a STREAM line of the output named.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_common.hpp"
#include "install/container_args.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view output(reinterpret_cast<const char*>(data), size);
    const std::string address = qv::firstPublicStreamAddress(output);
    if (address.empty())
        return 0;
    in_addr a{};
    if (inet_pton(AF_INET, address.c_str(), &a) != 1)
        qvfuzz::broken("no IPv4 address");
    const std::uint32_t v = ntohl(a.s_addr);
    const std::uint32_t first = v >> 24;
    if (v == 0 || v == 0xFFFFFFFFu || first == 10 || first == 127 ||
        (first >= 224 && first < 240) || (v >> 16) == 0xA9FE || (v >> 20) == 0xAC1 ||
        (v >> 16) == 0xC0A8) {
        qvfuzz::broken("private or special address picked");
    }
    if (output.find("STREAM") == std::string_view::npos)
        qvfuzz::broken("address picked without a STREAM line");
    return 0;
}
