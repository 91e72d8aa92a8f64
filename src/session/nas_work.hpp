// The NAS work of the session behind one interface: sign-in, finding the container engine,
// listing folders and the installation. The session calls nothing else on the NAS side, so a
// test replaces it as one object.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/progress.hpp"
#include "inspection/folder.hpp"
#include "install/install_plan.hpp"
#include "nas/connected_nas.hpp"
#include "nas/connection_input.hpp"
#include "nas/remote.hpp"

namespace qv {

class nasWork {
  public:
    virtual ~nasWork() = default;

    // Signs in to the NAS the input names, its host key checked against knownFile.
    [[nodiscard]] virtual Result<RemotePtr> dial(const Context& ctx, const connectionInput& in,
                                                 const std::string& knownFile) = 0;
    // The path of the container engine's client on the NAS.
    [[nodiscard]] virtual Result<std::string> discover(const Context& ctx, remote& nas) = 0;
    // The folders under path; the shares when path is empty.
    [[nodiscard]] virtual Result<std::vector<folder>> listFolders(const Context& ctx, remote& nas,
                                                                  nasPlatform platform,
                                                                  std::string_view path) = 0;
    // One whole installation, reporting its progress through update.
    [[nodiscard]] virtual Status install(const Context& ctx, const connectedNas& nas,
                                         const installPlan& plan, std::string_view helperPayload,
                                         const ProgressFn& update) = 0;
};

// The real work: dialNAS, the engine discovery, the folder listing and installUsingImage.
class realNasWork : public nasWork {
  public:
    [[nodiscard]] Result<RemotePtr> dial(const Context& ctx, const connectionInput& in,
                                         const std::string& knownFile) override;
    [[nodiscard]] Result<std::string> discover(const Context& ctx, remote& nas) override;
    [[nodiscard]] Result<std::vector<folder>> listFolders(const Context& ctx, remote& nas,
                                                          nasPlatform platform,
                                                          std::string_view path) override;
    [[nodiscard]] Status install(const Context& ctx, const connectedNas& nas,
                                 const installPlan& plan, std::string_view helperPayload,
                                 const ProgressFn& update) override;
};

}  // namespace qv
