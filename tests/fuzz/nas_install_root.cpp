// The install-root probes: on QNAP the real path of the Container share or of the first media
// folder's data volume, then (every make) the real path of the nearest existing ancestor. The
// NAS's answers come from the input. A chosen root is absolute and inside the share it was
// derived from; refusals have known texts.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_common.hpp"
#include "inspection/install_location.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    static const qv::nasPlatform platforms[] = {qv::nasPlatform::ugreen, qv::nasPlatform::synology,
                                                qv::nasPlatform::qnap};
    const qv::nasPlatform platform = platforms[in.ConsumeIntegralInRange<int>(0, 2)];
    qv::selection sel;
    sel.Port = 9487;
    if (in.ConsumeBool()) {
        sel.Movies =
            platform == qv::nasPlatform::qnap ? "/share/Multimedia/Filme" : "/volume1/Filme";
    } else {
        sel.Series =
            platform == qv::nasPlatform::qnap ? "/share/CACHEDEV2_DATA/Serien" : "/volume3/Serien";
    }
    FakeRemote nas;
    qvfuzz::answerFrom(nas, in);
    const qv::Context ctx = qv::Context::background();
    auto root = qv::resolveInstallRoot(ctx, nas, platform, sel);
    if (!qvfuzz::known(root))
        return 0;
    if (!root->starts_with(platform == qv::nasPlatform::qnap ? "/share/" : "/volume") ||
        !root->ends_with("/quorvia-helper")) {
        qvfuzz::broken("install root outside the shares");
    }
    (void)qvfuzz::known(qv::checkInstallRoot(ctx, nas, platform, *root));
    return 0;
}
