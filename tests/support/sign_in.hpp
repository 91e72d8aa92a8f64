// The sign-in to the simulated NAS's password sshd as the page would send it, the current host
// key confirmed.
#pragma once

#include <string>

#include "nas/connection_input.hpp"
#include "nas/simnas.hpp"

namespace simnas {

inline qv::connectionInput signIn(const std::string& platform = "ugreen",
                                  const char* user = kAdminUser,
                                  const char* password = kAdminPassword) {
    qv::connectionInput in;
    in.Platform = platform;
    in.Host = kHost;
    in.Port = kPasswordPort;
    in.User = user;
    in.Password = qv::Secret(password);
    in.Fingerprint = hostKeyFingerprint();
    return in;
}

}  // namespace simnas
