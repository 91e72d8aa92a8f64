// Questions to the NAS's own system that change nothing: the addresses it resolves a host name
// to. Every value is quoted by the one quoting rule.
#pragma once

#include <string>
#include <string_view>

namespace qv::probeCli {

// The IPv4 addresses the NAS resolves the host name to, as getent prints them; empty output and
// success when the NAS has no getent or cannot resolve the name.
std::string hostAddresses(std::string_view host);

}  // namespace qv::probeCli
