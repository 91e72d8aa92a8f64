// Failures as values: every fallible operation returns Result<T> or Status, whose Error carries
// the German sentence the user sees and a kind that callers can test along the chain of causes.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/sentence.hpp"

namespace qv {

enum class ErrorKind {
    Failure,          // an ordinary failure; the message says it all
    DeadlineExpired,  // a Context's deadline passed
    Cancelled,        // a Context was cancelled
    HostKeyTrust,     // the NAS host key must be confirmed (see trust())
    ConnectionLost,   // the SSH transport ended (end of stream, closed connection)
    ExitStatus,       // a remote command ended with a non-zero status (see exitStatus())
    System,           // an operating-system error (see systemError())
    Resumable,        // a failed run left its own unfinished install root: a new run continues it
    PortTaken,        // the chosen helper port is held by another program on the NAS
    FolderRefused,    // the helper cannot read a chosen media folder
    NoContainerApp,   // the NAS has no usable docker client (its container app is missing)
};

// The text of every host-key trust failure (the 409 answer's "error").
inline constexpr const char* kHostKeyTrustMessage = "NAS-Identität muss bestätigt werden";

// Details of a host key that needs the user's confirmation.
struct TrustDetail {
    std::string fingerprint;  // "SHA256:" + 43 Base64 characters
    bool changed = false;     // a different key is already on record for this host
    // With changed: the fingerprints of the keys on record for the host, as the file holds them.
    std::vector<std::string> recorded;
};

class Error {
  public:
    explicit Error(std::string message, ErrorKind kind = ErrorKind::Failure)
        : message_(std::move(message)), kind_(kind) {}

    static Error deadlineExpired();
    static Error cancelled();
    static Error system(int errnum, std::string message);
    static Error exitStatus(int status, std::string message);
    static Error hostKeyTrust(std::string fingerprint, bool changed,
                              std::vector<std::string> recorded = {});
    static Error connectionLost(std::string message);
    // A failure whose message is a catalog template filled with its values; the API sends the
    // template and the values beside the message.
    static Error templated(const sentence& said, ErrorKind kind = ErrorKind::Failure);

    // A new failure with its own message that keeps this one as its cause, so kind tests
    // (is, systemError, trust) still see through it.
    [[nodiscard]] Error wrap(std::string message, ErrorKind kind = ErrorKind::Failure) const;

    const std::string& message() const { return message_; }
    ErrorKind kind() const { return kind_; }
    const Error* cause() const { return cause_.get(); }
    // The message as its template and values (of this failure, not of its causes: a wrapping
    // message is a sentence of its own). Without values the template is the message itself.
    sentence wording() const;

    // True when this error or any of its causes has the kind.
    bool is(ErrorKind kind) const;
    // The first operating-system error number along the chain, or 0.
    int systemError() const;
    // The first exit status along the chain, or -1.
    int exitStatus() const;
    // The trust detail along the chain, or nullptr.
    const TrustDetail* trust() const;

  private:
    std::string message_;
    ErrorKind kind_;
    std::string template_;  // empty without values
    std::vector<namedValue> values_;
    int number_ = 0;  // errno for System, exit status for ExitStatus
    std::shared_ptr<const TrustDetail> trust_;
    std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) {
    return std::unexpected<Error>(std::move(error));
}

}  // namespace qv
