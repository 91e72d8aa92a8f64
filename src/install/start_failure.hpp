// The helper container's start: Docker's refusals told apart, and one more start without the CPU
// limit on NAS kernels that cannot enforce it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "nas/remote.hpp"

namespace qv {

inline constexpr const char* kStartPortMessage =
    "Der Container konnte nicht starten. Bitte prüfen, ob der Verbindungsport bereits belegt "
    "ist. Vorhandene Container und Dateien wurden nicht gelöscht.";
inline constexpr const char* kStartLogMessage =
    "Der Container konnte nicht starten. Die Meldung von Docker steht in container-start.log im "
    "Helper-Installationsordner. Vorhandene Container und Dateien wurden nicht gelöscht.";

// Docker's file for the output of a refused start, in the install root.
inline constexpr std::string_view kStartLogName = "container-start.log";

enum class startRefusal {
    cpuLimit,   // the kernel has no CFS bandwidth control; nothing was created
    portTaken,  // the helper port is held by another container or program
    other,
};

// Reads the output of a failed "docker run" (any letter case).
startRefusal classifyStartOutput(std::string_view output);

// The start arguments without the "--cpus" pair; everything else stays in place.
std::vector<std::string> withoutCpuLimit(std::vector<std::string> args);

// The compose text without its cpus line.
std::string composeWithoutCpuLimit(std::string_view compose);

// Runs the container start. When the kernel refuses the CPU limit, the compose file in the
// install root is rewritten without it (compose is the text the extraction wrote) and the start
// runs once more without "--cpus". A refusal that names the port gives the port message; any
// other refusal of Docker's (an exit status of its own) leaves Docker's output in
// container-start.log and says so once the log is written. A start that ended without a status
// (connection lost, time up) or whose log could not be written gives the port message.
[[nodiscard]] Status startContainer(const Context& ctx, remote& nas,
                                    const std::vector<std::string>& args,
                                    const std::string& installRoot, std::string_view compose);

}  // namespace qv
