// The existing-installation probe: "exists" for the install root, then "docker ps -a" lines of
// names and published ports, as the NAS prints them. Any trace of the helper (its name in any
// letter case, or the helper port published) refuses the installation.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_common.hpp"
#include "inspection/install_location.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string output(reinterpret_cast<const char*>(data), size);
    FakeRemote nas;
    nas.on("docker", ok(output));
    auto st = qv::existing(qv::Context::background(), connectedTo(nas),
                           "/volume1/docker/quorvia-helper", 9487);
    if (!qvfuzz::known(st))
        return 0;
    std::string lower = output;
    for (char& c : lower)
        c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower.starts_with("exists") || lower.find("quorvia") != std::string::npos ||
        lower.find(":9487->") != std::string::npos) {
        qvfuzz::broken("a trace of the helper was let through");
    }
    return 0;
}
