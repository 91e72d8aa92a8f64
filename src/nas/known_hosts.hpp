// The assistant's own known-hosts file (OpenSSH format, append-only) and the trust rules for
// NAS host keys.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "nas/known_hosts_line.hpp"

namespace qv {

// Serialises dials from address choice to their end, so that no two prepare, read or append
// the file at the same time. Waiting for it ends with the caller's context.
class knownHostsGate {
  public:
    [[nodiscard]] bool acquire(const Context& ctx);
    void release();

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool held_ = false;
};

knownHostsGate& knownHostsLock();

// The address field of a line: the host alone on port 22, else "[host]:port".
std::string knownHostsAddress(std::string_view host, int port);

// One appended line: address, key type name, Base64 of the key's wire encoding, "\n".
std::string knownHostsLine(std::string_view host, int port, std::string_view keyType,
                           std::string_view keyBase64);

// The most a known-hosts file may hold: far more than any real one (some ten thousand keys).
inline constexpr std::size_t kKnownHostsCap = 4u << 20;

// The whole file; a file larger than kKnownHostsCap is refused (EFBIG) rather than read in
// part, where a key further down could be missed.
[[nodiscard]] Result<std::string> readKnownHosts(const std::string& path);

// Creates the directory (0700, with missing parents) and the file (0600, never truncated), and
// returns the file's contents (readKnownHosts).
[[nodiscard]] Result<std::string> prepareKnownHosts(const std::string& path);

// Appends a line to the existing file (no creation), after a line break of its own when the
// file's last line has none.
[[nodiscard]] Status appendKnownHostsLine(const std::string& path, std::string_view line);

// The OpenSSH SHA-256 fingerprint of a key's wire encoding: "SHA256:" and 43 Base64 characters.
std::string keyFingerprint(std::string_view blob);

// The fingerprints of the plain keys on record for the address, in the file's order.
std::vector<std::string> recordedFingerprints(std::string_view contents, std::string_view address);

// What forgetting a host's keys did to the file.
struct forgotten {
    int removed = 0;  // names taken out of plain key lines (a line with no name left goes)
    int kept = 0;     // lines that still apply to the address: patterns for other hosts as well
};

// The contents without the host's own plain key lines: a line naming only this address (written
// out or hashed) goes, a list of names loses this one; markers, comments and lines that apply
// through a pattern stay. The other lines are kept byte for byte.
std::string withoutHost(std::string_view contents, std::string_view address, forgotten& what);

// Takes the host's keys out of the file (see withoutHost), replacing it in one step with an
// owner-only file. Callers hold the known-hosts lock.
[[nodiscard]] Result<forgotten> forgetKnownHost(const std::string& path, std::string_view address);

// How the file relates to the offered key (failed: the offered key itself could not be read).
enum class knownState { match, changed, otherTypes, unknown, failed };

// The lookup of the host-key check.
struct knownHostsAnswer {
    knownState state = knownState::unknown;
    bool revoked = false;  // an "@revoked" line for the address names the offered key
};

// Compares the offered key (type name and standard Base64 of its wire encoding) with the plain
// keys on record for the address: the same public key as one of them (compared by its values,
// not its bytes) is a match; otherwise any key on record, of whatever type, means the key has
// changed. "@cert-authority" lines are no host keys here.
knownHostsAnswer lookUpKnownHosts(std::string_view contents, std::string_view address,
                                  std::string_view keyType, std::string_view keyBase64);

// The outcome of the host-key check.
struct hostKeyVerdict {
    enum kind { accept, acceptPending, confirm, reject } what = reject;
    bool changed = false;  // with confirm: the address is known with other keys
};

// Trust on first use: a confirmed fingerprint only admits a key for an address with no keys.
hostKeyVerdict decideHostKey(knownState state, bool revoked, std::string_view offeredFingerprint,
                             std::string_view confirmedFingerprint);

}  // namespace qv
