// The share listing (NUL-separated paths from the shell's glob) as a UGREEN/Synology and as a
// QNAP NAS might print it: every listed folder is a media folder of that make with its last
// path element as its name, at most the folder limit, refusals with known texts.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_common.hpp"
#include "inspection/media.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string output(reinterpret_cast<const char*>(data), size);
    for (const qv::nasPlatform platform : {qv::nasPlatform::ugreen, qv::nasPlatform::qnap}) {
        FakeRemote nas;
        nas.on("for p in ", ok(output));
        auto list = qv::listFolders(qv::Context::background(), nas, platform, "");
        if (!qvfuzz::known(list))
            continue;
        if (list->size() > qv::kFolderLimit)
            qvfuzz::broken("more folders than the limit");
        for (const auto& f : *list) {
            if (!qv::mediaPath(platform, f.path) || f.path.empty())
                qvfuzz::broken("listed folder is no media folder");
            if (f.name.empty() || !f.path.ends_with("/" + f.name))
                qvfuzz::broken("name is not the last path element");
        }
    }
    return 0;
}
