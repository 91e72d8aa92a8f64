// The real NAS work: each step is the floor below's own function.
#include "session/nas_work.hpp"

#include "inspection/discover.hpp"
#include "inspection/media.hpp"
#include "install/install_run.hpp"
#include "nas/dial.hpp"

namespace qv {

// Hands the input and the known hosts path on unchanged; dialNAS does the sign-in and its error
// comes back as it is.
Result<RemotePtr> realNasWork::dial(const Context& ctx, const connectionInput& in,
                                    const std::string& knownFile) {
    return dialNAS(ctx, in, knownFile);
}

Result<std::string> realNasWork::discover(const Context& ctx, remote& nas) {
    // The qualifier is needed: a plain discover would find this member first and call itself
    // without end.
    return qv::discover(ctx, nas);
}

Result<std::vector<folder>> realNasWork::listFolders(const Context& ctx, remote& nas,
                                                     nasPlatform platform, std::string_view path) {
    // Qualified for the same reason as in discover.
    return qv::listFolders(ctx, nas, platform, path);
}

Status realNasWork::install(const Context& ctx, const connectedNas& nas, const installPlan& plan,
                            std::string_view helperPayload, const ProgressFn& update) {
    return installUsingImage(ctx, nas, plan, helperPayload, update);
}

}  // namespace qv
