// The dial: checks the request, finds the NAS in the home network, connects with the
// local-network grace, signs in over SSH with trust on first use and makes sure the account
// can act as root.
#include "nas/dial.hpp"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <iterator>
#include <memory>
#include <string_view>
#include <vector>

#include "core/text.hpp"
#include "nas/address.hpp"
#include "nas/known_hosts.hpp"
#include "nas/permission_grace.hpp"
#include "nas/ssh_remote.hpp"
#include "nas/tcp.hpp"

namespace qv {

namespace {

constexpr const char* kModeText = "Ungültiger Einrichtungsmodus.";
constexpr const char* kUpdateText = "Bitte die gespeicherte Helper-Verbindung prüfen.";
constexpr const char* kSignInFieldsText = "Bitte NAS-Adresse, Benutzer und Passwort prüfen.";
constexpr const char* kNotHomeText = "Bitte die lokale NAS-Adresse im Heimnetz verwenden.";
constexpr const char* kUnreachableText =
    "NAS nicht erreichbar. Bitte die lokale NAS-Adresse, die Netzwerkfreigabe für diesen "
    "Installer auf dem Computer sowie SSH und den SSH-Port auf dem NAS prüfen.";
constexpr const char* kSignInText =
    "Anmeldung fehlgeschlagen. Bitte einen NAS-Administrator mit SSH-Zugriff verwenden.";
constexpr const char* kPrivilegeCheckText = "NAS-Berechtigung konnte nicht geprüft werden.";
constexpr const char* kNoRightsText =
    "Dieser NAS-Benutzer hat keine Installationsrechte. Bitte einen Administrator verwenden.";

// The host name pattern ^[a-zA-Z0-9][a-zA-Z0-9.-]{0,252}$, matched directly.
bool matchesHostPattern(std::string_view h) {
    auto alnum = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    // The limit of 253 is the first character plus the 252 that may follow. A colon is not in the
    // set, so IPv6 literals do not pass.
    if (h.empty() || h.size() > 253 || !alnum(h[0]))
        return false;
    for (char c : h.substr(1)) {
        if (!alnum(c) && c != '.' && c != '-')
            return false;
    }
    return true;
}

bool hasLineBreakOrNul(std::string_view s) {
    // The length 3 is given explicitly because the literal starts with a NUL; read as a C string
    // it would be empty and nothing would be found.
    return s.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos;
}

// The host-key algorithms in the order to offer them: those of the keys on record for the
// address first (so a host with several keys shows the one that was trusted), then the rest.
// Empty when nothing is on record: the library's own order then holds.
std::string preferredHostKeys(std::string_view contents, std::string_view address) {
    static constexpr std::string_view kAll[] = {"ssh-ed25519",         "ecdsa-sha2-nistp521",
                                                "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp256",
                                                "rsa-sha2-512",        "rsa-sha2-256"};
    std::vector<std::string_view> order;
    const auto add = [&](std::string_view algorithm) {
        if (std::find(order.begin(), order.end(), algorithm) == order.end())
            order.push_back(algorithm);
    };
    // order holds views into the type strings of these entries, so the vector must live until the
    // names are joined.
    const std::vector<knownHostsEntry> entries = knownHostsEntries(contents, address);
    for (const knownHostsEntry& e : entries) {
        // Revoked keys and certificate authorities are not host keys to ask for, so they do not
        // affect the order.
        if (e.mark != knownHostsEntry::plain)
            continue;
        // RSA keys are recorded as ssh-rsa but negotiated by signature algorithm. A single ssh-rsa
        // entry therefore gives rsa-sha2-512,rsa-sha2-256,ssh-ed25519 and then the three ECDSA
        // names.
        if (e.type == "ssh-rsa") {
            add("rsa-sha2-512");
            add("rsa-sha2-256");
        } else if (std::find(std::begin(kAll), std::end(kAll), e.type) != std::end(kAll)) {
            add(e.type);
        }
    }
    if (order.empty())
        return {};
    // The rest stays on offer so that a host which has replaced its recorded key type can still
    // complete the handshake; the lookup then reports otherTypes and the user is asked.
    for (std::string_view algorithm : kAll)
        add(algorithm);
    std::string joined;
    for (std::string_view algorithm : order) {
        if (!joined.empty())
            joined += ',';
        joined += algorithm;
    }
    return joined;
}

// Holds the known-hosts lock until the dial returns.
struct knownHostsHold {
    ~knownHostsHold() { knownHostsLock().release(); }
};

// The libssh session with the socket it owns: freed (and the socket closed) unless released.
struct sessionFree {
    void operator()(ssh_session s) const {
        ssh_disconnect(s);
        ssh_free(s);
    }
};
using sessionHandle = std::unique_ptr<ssh_session_struct, sessionFree>;

// A new SSH client on the connected socket.
struct sshClient {
    sessionHandle session;
    int fd = -1;  // the socket, owned by the session
};

// The server's key as text: the fingerprint is shown to the user and compared with the confirmed
// one, while type and base64 serve the lookup and the new known-hosts line.
struct offeredKey {
    std::string fingerprint;
    std::string type;
    std::string base64;
};

// Succeeds only when fingerprint, type and Base64 form were all obtained; ok is set at the
// innermost step. Failures in between fall through to the shared cleanup, where the hash, the
// strings and the key each need their own libssh release function.
Result<offeredKey> describeServerKey(ssh_session s) {
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(s, &key) != SSH_OK || !key)
        return fail(kSignInText);
    offeredKey out;
    unsigned char* hash = nullptr;
    size_t hlen = 0;
    char* b64 = nullptr;
    bool ok = false;
    if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &hlen) == 0) {
        if (char* fp = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hlen)) {
            out.fingerprint = fp;
            ssh_string_free_char(fp);
            if (const char* type = ssh_key_type_to_char(ssh_key_type(key))) {
                out.type = type;
                if (ssh_pki_export_pubkey_base64(key, &b64) == SSH_OK && b64) {
                    out.base64 = b64;
                    ok = true;
                }
            }
        }
        ssh_clean_pubkey_hash(&hash);
    }
    if (b64)
        ssh_string_free_char(b64);
    ssh_key_free(key);
    if (!ok)
        return fail(kSignInText);
    return out;
}

// Password first, then keyboard-interactive, each only when the server offers it.
bool signIn(ssh_session s, const connectionInput& in) {
    int rc = ssh_userauth_none(s, nullptr);
    if (rc == SSH_AUTH_SUCCESS)
        return true;
    if (rc == SSH_AUTH_ERROR)
        return false;
    int methods = ssh_userauth_list(s, nullptr);
    std::string password(in.Password.view());
    const wipeOnExit wiper(password);
    if (methods & SSH_AUTH_METHOD_PASSWORD) {
        rc = ssh_userauth_password(s, nullptr, password.c_str());
        if (rc == SSH_AUTH_SUCCESS)
            return true;
        if (rc == SSH_AUTH_ERROR)
            return false;
        methods = ssh_userauth_list(s, nullptr);
    }
    if (!(methods & SSH_AUTH_METHOD_INTERACTIVE))
        return false;
    rc = ssh_userauth_kbdint(s, nullptr, nullptr);
    for (int round = 0; rc == SSH_AUTH_INFO && round < 16; ++round) {
        switch (kbdintReplyFor(ssh_userauth_kbdint_getnprompts(s))) {
            case kbdintReply::password:
                if (ssh_userauth_kbdint_setanswer(s, 0, password.c_str()) < 0)
                    return false;
                break;
            case kbdintReply::next:
                break;
            case kbdintReply::refuse:
                // Further sign-in steps are not supported: the method fails, and the caller
                // reports the sign-in message.
                return false;
        }
        rc = ssh_userauth_kbdint(s, nullptr, nullptr);
    }
    return rc == SSH_AUTH_SUCCESS;
}

// The address to dial: the first of the name's answers in the home network.
Result<netAddress> homeAddress(const Context& ctx, const std::string& host) {
    auto answers = resolveHost(ctx, host);
    if (!answers)
        return fail(answers.error());
    if (answers->empty())
        return fail("NAS-Adresse nicht gefunden. Bitte die Adresse im Heimnetz prüfen.");
    std::optional<netAddress> address = firstHomeAddress(*answers);
    if (!address)
        return fail(kNotHomeText);
    return *address;
}

// The TCP connection, with the grace for the computer's local-network permission, and the watch
// for a vanished NAS armed on it.
Result<uniqueFd> connectNAS(const Context& ctx, const netAddress& address, int port,
                            const dialSettings& settings) {
    auto conn = connectWithPermissionGrace(
        ctx,
        [&](const Context& c) { return tcpConnect(c, address, port, settings.attemptTimeout); },
        settings.graceWindow, settings.graceInterval);
    // A refused connection (SSH switched off) keeps its cause, so that it is told apart; any
    // other failure's own text goes, also an ended deadline's.
    if (!conn) {
        return fail(conn.error().systemError() == ECONNREFUSED ? conn.error().wrap(kUnreachableText)
                                                               : Error(kUnreachableText));
    }
    // Without the watch the NAS is still reached and signed in to; only a vanished link goes
    // unnoticed for longer (the system's own retransmission limits, or the command's deadline).
    if (settings.armLinkWatch)
        (void)settings.armLinkWatch(conn->get(), settings.link);
    return conn;
}

// The SSH client for the connection, which owns the socket from here on.
Result<sshClient> newClient(uniqueFd conn, const connectionInput& in, std::string_view known,
                            const dialSettings& settings) {
    sshClient client{sessionHandle(ssh_new()), -1};
    if (!client.session)
        return fail(kSignInText);
    client.fd = conn.release();
    ssh_session s = client.session.get();
    bool no = false;
    long timeoutSec =
        std::chrono::duration_cast<std::chrono::seconds>(settings.handshakeTimeout).count();
    int sshPort = in.Port;
    int options = 0;
    options |= ssh_options_set(s, SSH_OPTIONS_FD, &client.fd);
    options |= ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
    options |= ssh_options_set(s, SSH_OPTIONS_HOST, in.Host.c_str());
    options |= ssh_options_set(s, SSH_OPTIONS_PORT, &sshPort);
    options |= ssh_options_set(s, SSH_OPTIONS_USER, in.User.c_str());
    // The file is read here, not by the library (its parser leaks on some lines and gives up on
    // others); the key types on record for the host are offered first instead.
    options |= ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
    if (const std::string order = preferredHostKeys(known, knownHostsAddress(in.Host, in.Port));
        !order.empty())
        options |= ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, order.c_str());
    options |= ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
    options |= ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeoutSec);
    if (!settings.ciphers.empty()) {
        options |= ssh_options_set(s, SSH_OPTIONS_CIPHERS_C_S, settings.ciphers.c_str());
        options |= ssh_options_set(s, SSH_OPTIONS_CIPHERS_S_C, settings.ciphers.c_str());
    }
    if (options != SSH_OK)
        return fail(kSignInText);
    return client;
}

// What the host-key check made of the key the NAS offered.
struct trustOutcome {
    bool admitted = false;
    std::optional<std::string> pendingLine;  // a confirmed key, appended once signed in
    std::optional<Error> confirm;            // the user must confirm the key first
};

// The host-key check: the file decides, read as OpenSSH reads it (the library's own lookup
// gives up on lines it cannot parse and then calls a changed key unknown).
trustOutcome trust(ssh_session s, const connectionInput& in, std::string_view known) {
    auto offered = describeServerKey(s);
    if (!offered)
        return {};
    const std::string address = knownHostsAddress(in.Host, in.Port);
    const knownHostsAnswer recorded =
        lookUpKnownHosts(known, address, offered->type, offered->base64);
    const hostKeyVerdict v =
        decideHostKey(recorded.state, recorded.revoked, offered->fingerprint, in.Fingerprint);
    switch (v.what) {
        case hostKeyVerdict::accept:
            return {true, std::nullopt, std::nullopt};
        case hostKeyVerdict::acceptPending:
            return {true, knownHostsLine(in.Host, in.Port, offered->type, offered->base64),
                    std::nullopt};
        case hostKeyVerdict::confirm:
            return {false, std::nullopt,
                    Error::hostKeyTrust(offered->fingerprint, v.changed,
                                        v.changed ? recordedFingerprints(known, address)
                                                  : std::vector<std::string>{})};
        case hostKeyVerdict::reject:
            break;
    }
    return {};
}

// Handshake, host-key check and sign-in within the handshake's limit: a watchdog shuts the
// socket down when it ends (through a duplicate, so that blocked calls stop at once), and a
// sign-in it cut short counts as failed. The line of a confirmed key, if any, to append.
Result<std::optional<std::string>> handshake(const Context& ctx, const sshClient& client,
                                             const connectionInput& in, std::string_view known,
                                             Clock::duration limit) {
    const uniqueFd interrupt(::fcntl(client.fd, F_DUPFD_CLOEXEC, 0));
    if (interrupt.get() < 0)
        return fail(kUnreachableText);
    Context bounded = Context::withTimeout(ctx, limit);
    CancelOnExit endBounded(bounded);
    auto fired = std::make_shared<std::atomic<bool>>(false);
    DoneRegistration watchdog = bounded.onDone([fired, ifd = interrupt.get()] {
        fired->store(true);
        ::shutdown(ifd, SHUT_RDWR);
    });

    ssh_session s = client.session.get();
    trustOutcome verdict;
    bool signedIn = false;
    if (ssh_connect(s) == SSH_OK) {
        verdict = trust(s, in, known);
        signedIn = verdict.admitted && signIn(s, in);
    }
    watchdog.reset();
    if (verdict.confirm)
        return fail(*verdict.confirm);
    if (!signedIn || fired->load())
        return fail(kSignInText);
    return std::move(verdict.pendingLine);
}

// Makes sure that every command runs as root: the account is root, or it becomes root through
// sudo (the remote then stays in sudo mode). A remote that cannot is closed.
Result<RemotePtr> ensureRoot(const Context& ctx, const std::shared_ptr<sshRemote>& remote) {
    RunResult first = remote->Run(ctx, "id -u");
    if (!first.ok()) {
        remote->Close();
        return fail(kPrivilegeCheckText);
    }
    if (trimAsciiSpace(first.output) == "0")
        return RemotePtr(remote);
    remote->setSudo(true);
    RunResult viaSudo = remote->Run(ctx, "id -u");
    if (!viaSudo.ok() || trimAsciiSpace(viaSudo.output) != "0") {
        remote->Close();
        return fail(kNoRightsText);
    }
    return RemotePtr(remote);
}

}  // namespace

kbdintReply kbdintReplyFor(int prompts) {
    if (prompts == 1)
        return kbdintReply::password;
    if (prompts == 0)
        return kbdintReply::next;
    // A negative count, libssh's error value, ends here too.
    return kbdintReply::refuse;
}

Result<nasPlatform> validateConnection(const connectionInput& in) {
    if (!in.Mode.empty() && in.Mode != "update")
        return fail(kModeText);
    if (in.Mode == "update") {
        if (in.HelperPort < 1024 || in.HelperPort > 65535 || in.HelperToken.size() < 24 ||
            hasLineBreakOrNul(in.HelperToken)) {
            return fail(kUpdateText);
        }
    }
    const std::optional<nasPlatform> platform = parsePlatform(in.Platform);
    bool ok = platform && matchesHostPattern(in.Host) && in.Host.find("..") == std::string::npos &&
              in.Port >= 1 && in.Port <= 65535 && !in.User.empty() && in.User.size() <= 128 &&
              !hasLineBreakOrNul(in.User) && !hasLineBreakOrNul(in.Password.view()) &&
              in.Password.size() <= 1024;
    if (!ok)
        return fail(kSignInFieldsText);
    return *platform;
}

Result<RemotePtr> dialNAS(const Context& ctx, const connectionInput& in,
                          const std::string& knownHostsPath) {
    return dialNASWith(ctx, in, knownHostsPath, dialSettings{});
}

Result<RemotePtr> dialNASWith(const Context& ctx, const connectionInput& in,
                              const std::string& knownHostsPath, const dialSettings& settings) {
    if (auto v = validateConnection(in); !v)
        return fail(v.error());
    auto address = homeAddress(ctx, in.Host);
    if (!address)
        return fail(address.error());

    if (!knownHostsLock().acquire(ctx))
        return fail(*ctx.err());
    knownHostsHold hold;
    auto known = prepareKnownHosts(knownHostsPath);
    if (!known)
        return fail(known.error());

    auto conn = connectNAS(ctx, *address, in.Port, settings);
    if (!conn)
        return fail(conn.error());
    auto client = newClient(std::move(*conn), in, *known, settings);
    if (!client)
        return fail(client.error());
    auto pendingLine = handshake(ctx, *client, in, *known, settings.handshakeTimeout);
    if (!pendingLine)
        return fail(pendingLine.error());
    if (*pendingLine) {
        if (auto s = appendKnownHostsLine(knownHostsPath, **pendingLine); !s)
            return fail(s.error());
    }

    return ensureRoot(ctx, std::make_shared<sshRemote>(client->session.release(), client->fd,
                                                       in.Password, settings.link));
}

}  // namespace qv
