// Signing in to the NAS: address rules, local-network grace, trust on first use, privileges.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/platform.hpp"
#include "nas/connection_input.hpp"
#include "nas/remote.hpp"
#include "nas/tcp.hpp"

namespace qv {

// Returns a remote on which every command runs as root, a HostKeyTrust error (see
// Error::trust()) when the user must confirm the host key, or an error with the user's text.
[[nodiscard]] Result<RemotePtr> dialNAS(const Context& ctx, const connectionInput& in,
                                        const std::string& knownHostsPath);

// The sign-in fields' rules; the make the input names when they hold.
[[nodiscard]] Result<nasPlatform> validateConnection(const connectionInput& in);

// The dial's fixed limits and the cipher preference; dialNAS uses the defaults.
struct dialSettings {
    Clock::duration graceWindow = std::chrono::seconds(45);
    Clock::duration graceInterval = std::chrono::seconds(1);
    Clock::duration attemptTimeout = std::chrono::seconds(12);
    Clock::duration handshakeTimeout = std::chrono::seconds(15);
    // How the connection notices a NAS that has vanished, and what arms it on the connected
    // socket. A watch that cannot be armed leaves the connection without it, never unreached.
    linkWatch link;
    std::function<Status(int fd, const linkWatch& watch)> armLinkWatch = watchLink;
    // Comma-separated cipher preference; empty leaves the SSH library's default.
    std::string ciphers =
        "aes128-gcm@openssh.com,chacha20-poly1305@openssh.com,"
        "aes256-gcm@openssh.com,aes128-ctr,aes256-ctr";
};

[[nodiscard]] Result<RemotePtr> dialNASWith(const Context& ctx, const connectionInput& in,
                                            const std::string& knownHostsPath,
                                            const dialSettings& settings);

// The answer to one keyboard-interactive round with this many prompts: the password for
// exactly one, the next round for none, refusal otherwise.
enum class kbdintReply { password, next, refuse };
kbdintReply kbdintReplyFor(int prompts);

}  // namespace qv
