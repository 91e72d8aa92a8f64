// The installation lock's commands on the NAS: a symbolic link, made in one step, whose text names
// the process that serves the SSH connection ("<pid>:<start time>"). Each prints "busy" or
// "taken" as the lock stands.
#pragma once

#include <string>
#include <string_view>

namespace qv::lockCli {

// Prints "busy" when a living process of another connection holds the lock. Reads only.
std::string check(std::string_view lock);
// Takes the lock for this connection when its folder is root's alone, taking over a lock whose
// process is gone: prints "taken" or "busy"; fails when it cannot tell.
std::string take(std::string_view lock);
// Removes the lock when this connection holds it.
std::string release(std::string_view lock);

}  // namespace qv::lockCli
