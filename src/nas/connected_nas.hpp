// The signed-in NAS as one value: the command channel, the make the user chose and the docker
// client the discovery found. Made once when the sign-in succeeds; the session and the
// installation carry it.
#pragma once

#include "core/platform.hpp"
#include "nas/docker_cli.hpp"
#include "nas/remote.hpp"

namespace qv {

struct connectedNas {
    RemotePtr link;
    nasPlatform platform = nasPlatform::ugreen;
    dockerCli docker{""};

    remote& shell() const { return *link; }
};

}  // namespace qv
