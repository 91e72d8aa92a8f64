// Probe commands, each value quoted by the one quoting rule.
#include "nas/probe_cli.hpp"

#include "core/shell.hpp"

namespace qv::probeCli {

std::string hostAddresses(std::string_view host) {
    return "if command -v getent >/dev/null 2>&1; then getent ahostsv4 " + shellQuote(host) +
           " || true; fi";
}

}  // namespace qv::probeCli
