// Signing in to the NAS: address rules, local-network grace, trust on first use, privileges.
#pragma once

#include <string>

#include "core/context.hpp"
#include "core/error.hpp"
#include "nas/connection_input.hpp"
#include "nas/remote.hpp"

namespace qv {

// Returns a remote on which every command runs as root, a HostKeyTrust error (see
// Error::trust()) when the user must confirm the host key, or an error with the user's text.
[[nodiscard]] Result<RemotePtr> dialNAS(const Context& ctx, const connectionInput& in,
                                        const std::string& knownHostsPath);

[[nodiscard]] Status validateConnection(const connectionInput& in);

}  // namespace qv
