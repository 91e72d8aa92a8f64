// The command channel over one SSH connection: each command in its own session, one at a time,
// with streamed input, merged capped output, deadlines, cancellation and sudo mode.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string_view>

#include "core/context.hpp"
#include "core/secret.hpp"
#include "nas/remote.hpp"
#include "nas/tcp.hpp"

struct ssh_session_struct;
struct ssh_event_struct;

namespace qv {

class sshRemote final : public streamRemote {
  public:
    // Takes over a signed-in session whose socket (conn, handed to the library as its own
    // socket) it now owns together with the session. The password is kept for sudo until Close.
    // A running command sends a message that needs no reply after watch.quietSend without
    // anything sent, so that a vanished NAS fails the connection (see linkWatch).
    sshRemote(ssh_session_struct* client, int conn, Secret password, const linkWatch& watch = {});
    ~sshRemote() override;
    sshRemote(const sshRemote&) = delete;
    sshRemote& operator=(const sshRemote&) = delete;

    [[nodiscard]] RunResult Run(const Context& ctx, std::string_view command,
                                std::string_view input = {}) override;
    [[nodiscard]] RunResult RunStream(const Context& ctx, std::string_view command,
                                      Reader& input) override;
    void Close() override;

    // Sudo mode: every command runs through the sudo wrapper. Set once by the sign-in.
    void setSudo(bool on);
    bool sudo();

    // The connection deadline of a command whose context has none (40 seconds).
    void setDefaultDeadline(Clock::duration d);

  private:
    struct command;
    RunResult runLocked(const Context& ctx, std::string_view command, Reader& input);
    void wake();
    void drainWake();
    void breakConnection();

    std::mutex mu_;       // held for a whole command and while Close forgets the password
    int conn_ = -1;       // the TCP socket; the library closes it
    int interrupt_ = -1;  // a duplicate of the socket: shutdown() stops blocked calls at once
    int wake_ = -1;       // eventfd that wakes a running command
    ssh_session_struct* client_ = nullptr;
    ssh_event_struct* event_ = nullptr;
    bool sudo_ = false;
    Secret password_;
    std::atomic<bool> closing_{false};
    bool closed_ = false;  // client freed (under mu_)
    bool broken_ = false;  // the connection failed or its deadline passed (under mu_)
    Clock::duration defaultDeadline_ = std::chrono::seconds(40);
    const Clock::duration quietSend_;
};

}  // namespace qv
