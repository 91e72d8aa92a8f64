// The folder listing below a chosen share: the real-path check ("pwd -P" of share and folder)
// and the NUL-separated listing, both drawn from the input, on the makes' path shapes. Listed
// folders are media folders named by their last path element; refusals have known texts.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_common.hpp"
#include "inspection/media.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    static const std::pair<qv::nasPlatform, const char*> asked[] = {
        {qv::nasPlatform::ugreen, "/volume1/Filme"},
        {qv::nasPlatform::synology, "/volume2/Medien/Serien"},
        {qv::nasPlatform::qnap, "/share/CACHEDEV1_DATA/Multimedia"},
        {qv::nasPlatform::qnap, "/share/Multimedia/Filme"},
    };
    const auto& [platform, path] = asked[in.ConsumeIntegralInRange<std::size_t>(0, 3)];
    FakeRemote nas;
    qvfuzz::answerFrom(nas, in);
    auto list = qv::listFolders(qv::Context::background(), nas, platform, path);
    if (!qvfuzz::known(list))
        return 0;
    // The listing is kept as the NAS gives it (the shell's glob only names entries below the
    // folder); each one must be a media folder named by its last path element.
    for (const auto& f : *list) {
        if (!qv::mediaPath(platform, f.path) || f.name.empty() || !f.path.ends_with("/" + f.name)) {
            qvfuzz::broken("listed folder is no media folder or misnamed");
        }
    }
    return 0;
}
