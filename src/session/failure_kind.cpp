// The failure kinds the page tells apart.
#include "session/failure_kind.hpp"

#include <cerrno>

#include "install/clean_failure.hpp"

namespace qv {

std::string_view failureKind(const Error& failure) {
    if (failure.is(ErrorKind::HostKeyTrust))
        return "trust";
    if (failure.is(ErrorKind::PortTaken))
        return "port";
    if (failure.is(ErrorKind::FolderRefused))
        return "folder";
    if (failure.is(ErrorKind::DeadlineExpired))
        return "time-limit";
    if (failure.is(ErrorKind::ConnectionLost))
        return "connection";
    if (failure.systemError() == ECONNREFUSED)
        return "ssh-off";
    return "failure";
}

sentence failureWording(const Error& failure) {
    std::string text = cleanFailure(failure);
    if (text == failure.message())
        return failure.wording();
    return sentence(std::move(text));
}

bool choiceFailure(const Error& failure) {
    return failure.is(ErrorKind::PortTaken) || failure.is(ErrorKind::FolderRefused);
}

}  // namespace qv
