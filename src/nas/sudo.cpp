// The sudo wrapper: sudo reads the password line, then a root shell drops lines up to the
// boundary so that the caller's input reaches the command byte for byte.
#include "nas/sudo.hpp"

#include "core/secret.hpp"
#include "core/shell.hpp"

namespace qv {

std::string sudoStreamCommandWith(std::string_view command, std::string_view boundary) {
    std::string inner =
        "qv_installer_boundary_found=0; while IFS= read -r qv_installer_line; do if [ "
        "\"$qv_installer_line\" = ";
    inner += shellQuote(boundary);
    inner +=
        " ]; then qv_installer_boundary_found=1; break; fi; done; unset qv_installer_line; [ "
        "\"$qv_installer_boundary_found\" = 1 ] || exit 32; sh -c ";
    inner += shellQuote(command);
    return "sudo -S -p '' sh -c " + shellQuote(inner);
}

sudoWrapped sudoStreamCommand(std::string_view command) {
    std::string boundary = "qv-input-" + randomSecret();
    std::string wrapped = sudoStreamCommandWith(command, boundary);
    return {std::move(wrapped), std::move(boundary)};
}

}  // namespace qv
