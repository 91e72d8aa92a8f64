// Error kinds and the walk along the chain of causes.
#include "core/error.hpp"

namespace qv {

// Texts of the two context failures. An expired deadline never reaches the user as such: the
// installation and the API turn it into their time-limit message.
constexpr const char* kDeadlineText = "Die Zeit für diesen Schritt ist abgelaufen.";
constexpr const char* kCancelledText = "Der Vorgang wurde abgebrochen.";

Error Error::deadlineExpired() {
    return Error(kDeadlineText, ErrorKind::DeadlineExpired);
}
Error Error::cancelled() {
    return Error(kCancelledText, ErrorKind::Cancelled);
}

Error Error::system(int errnum, std::string message) {
    Error e(std::move(message), ErrorKind::System);
    // number_ also holds exit statuses, so readers must check the kind first, as systemError() and
    // exitStatus() do.
    e.number_ = errnum;
    return e;
}

Error Error::exitStatus(int status, std::string message) {
    Error e(std::move(message), ErrorKind::ExitStatus);
    e.number_ = status;
    return e;
}

Error Error::hostKeyTrust(std::string fingerprint, bool changed,
                          std::vector<std::string> recorded) {
    Error e(kHostKeyTrustMessage, ErrorKind::HostKeyTrust);
    e.trust_ = std::make_shared<const TrustDetail>(
        TrustDetail{std::move(fingerprint), changed, std::move(recorded)});
    return e;
}

Error Error::connectionLost(std::string message) {
    return Error(std::move(message), ErrorKind::ConnectionLost);
}

Error Error::templated(const sentence& said, ErrorKind kind) {
    Error e(said.text(), kind);
    if (!said.Values.empty()) {
        e.template_ = said.Template;
        e.values_ = said.Values;
    }
    return e;
}

sentence Error::wording() const {
    if (template_.empty())
        return sentence(message_);
    return sentence(template_, values_);
}

Error Error::wrap(std::string message, ErrorKind kind) const {
    Error e(std::move(message), kind);
    // The same sentence told again (to add a kind) keeps its template and values.
    if (e.message_ == message_) {
        e.template_ = template_;
        e.values_ = values_;
    }
    e.cause_ = std::make_shared<const Error>(*this);
    return e;
}

bool Error::is(ErrorKind kind) const {
    for (const Error* e = this; e; e = e->cause()) {
        if (e->kind_ == kind)
            return true;
    }
    return false;
}

int Error::systemError() const {
    for (const Error* e = this; e; e = e->cause()) {
        if (e->kind_ == ErrorKind::System)
            return e->number_;
    }
    return 0;
}

int Error::exitStatus() const {
    // The outermost match wins. A status of 127 wrapped as an ordinary failure is still found: the
    // outer kind is skipped and the cause returns 127.
    for (const Error* e = this; e; e = e->cause()) {
        if (e->kind_ == ErrorKind::ExitStatus)
            return e->number_;
    }
    // Not 0, which would read as a command that succeeded.
    return -1;
}

const TrustDetail* Error::trust() const {
    for (const Error* e = this; e; e = e->cause()) {
        // The pointer is borrowed, so an error sharing this detail must outlive its use.
        if (e->trust_)
            return e->trust_.get();
    }
    return nullptr;
}

}  // namespace qv
