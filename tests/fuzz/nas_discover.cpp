// Discovery: the docker path and processor lines of the discovery script and the daemon check,
// drawn from the input, plus the "uname -m" reading of image selection. A found docker path is
// absolute, one line, and reaches the daemon check quoted.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/shell.hpp"
#include "fuzz/fuzz_common.hpp"
#include "images/verified_image.hpp"
#include "inspection/discover.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    FakeRemote nas;
    qvfuzz::answerFrom(nas, in);
    auto docker = qv::discover(qv::Context::background(), nas);
    if (qvfuzz::known(docker)) {
        if (!docker->starts_with('/') ||
            docker->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
            qvfuzz::broken("docker path not absolute or not one line");
        }
        const auto commands = nas.commands();
        if (commands.size() != 2 || !commands[1].starts_with(qv::shellQuote(*docker) + " info "))
            qvfuzz::broken("daemon check without the quoted docker path");
    }
    const std::string uname = in.ConsumeRemainingBytesAsString();
    if (auto arch = qv::nasArchitecture(uname); arch && *arch != "amd64" && *arch != "arm64")
        qvfuzz::broken("unknown architecture name");
    return 0;
}
