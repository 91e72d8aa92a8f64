// The tail of a failed on-NAS build log: whatever the NAS printed, the user gets one of the three
// build messages.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "install/build_branch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view tail(reinterpret_cast<const char*>(data), size);
    const std::string message = qv::classifyBuildLog(tail);
    const bool known = message.starts_with("Der Docker-Build konnte den Paketserver nicht") ||
                       message.starts_with("Der Docker-Build kann den Paketserver nicht") ||
                       message.starts_with("Der Helper konnte nicht gebaut werden.");
    if (!known)
        std::abort();
    return 0;
}
