// Failure text for the user.
#include "install/clean_failure.hpp"

namespace qv {

std::string cleanFailure(const Error& error) {
    if (error.is(ErrorKind::DeadlineExpired))
        return kTimeLimitMessage;
    return error.message();
}

}  // namespace qv
