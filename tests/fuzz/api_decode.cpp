// The bodies of /api/connect, /api/folders and /api/install through the strict decoder, and what
// decodes through the checks the routes apply next (validateConnection, the install plan that
// normalises and validates the selection, mediaPath). The first byte picks the body and the NAS
// make; every refusal must be one of the texts the page knows (the English catalog's keys).
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_common.hpp"
#include "inspection/media.hpp"
#include "install/install_plan.hpp"
#include "nas/dial.hpp"
#include "session/json_io.hpp"

using qvfuzz::broken;
using qvfuzz::known;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    constexpr qv::nasPlatform platforms[] = {qv::nasPlatform::ugreen, qv::nasPlatform::synology,
                                             qv::nasPlatform::qnap, qv::nasPlatform::ugreen};
    const qv::nasPlatform platform = platforms[(data[0] >> 2) & 3];
    qv::httpRequest r;
    r.method = data[0] & 0x80 ? "PUT" : "POST";
    r.body.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
    r.bodyOverflow = (data[0] & 0x40) != 0;

    switch (data[0] & 3) {
        case 0: {
            qv::connectionInput in;
            if (known(qv::decode(r, in)))
                (void)known(qv::validateConnection(in));
            break;
        }
        case 1: {
            qv::folderRequest req;
            if (known(qv::decode(r, req)))
                (void)known(qv::mediaPath(platform, req.Path));
            break;
        }
        default: {
            qv::selection sel;
            if (!known(qv::decode(r, sel)))
                break;
            auto plan = qv::installPlan::make(std::move(sel), {.platform = platform,
                                                               .host = "nas.local",
                                                               .images = nullptr,
                                                               .token = std::string(64, 'f')});
            if (!known(plan))
                break;
            // An accepted selection names at least one folder, and every folder maps into the
            // container.
            const qv::normalisedSelection& n = plan->chosen();
            if (n.movies().empty() && n.series().empty())
                broken("accepted selection without folders");
            for (const auto& f : n.folders()) {
                if (!f.empty() && !qv::mediaPath(platform, f))
                    broken("accepted folder outside the media shares");
            }
            if (n.port() < 1024 || n.port() > 65535)
                broken("accepted port out of range");
            if (plan->record().Port != n.port() ||
                plan->record().MovieFolders != n.movieFolders() ||
                plan->record().SeriesFolders != n.seriesFolders())
                broken("pairing record disagrees with the selection");
            break;
        }
    }
    return 0;
}
