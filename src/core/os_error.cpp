// Turns an errno value into an Error with the system's own text.
#include "core/os_error.hpp"

#include <cstring>
#include <string>

namespace qv {

Error osError(int errnum, std::string_view what) {
    std::string message(what);
    if (!message.empty())
        message += ": ";
    message += std::strerror(errnum);
    return Error::system(errnum, std::move(message));
}

}  // namespace qv
