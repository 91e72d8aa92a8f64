// Test-side control of the simulated NAS's shares and docker stand-in (tests/nas/simnas-layout,
// tests/nas/simnas-docker) for GoogleTest fixtures; include after tests/nas/simnas.hpp.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "nas/simnas.hpp"

namespace simnas {

inline std::string toolPath(const char* name) {
    std::string s = script();
    return s.substr(0, s.rfind('/') + 1) + name;
}

inline ExecResult runTool(const char* name, const std::vector<std::string>& args) {
    std::string line = quote(toolPath(name));
    for (const auto& a : args)
        line += " " + quote(a);
    return runLocal(line);
}

// Shares of one make: "ugreen", "synology", "qnap" or "qnap-nocontainer" (after reset()).
inline void layout(const std::string& make) {
    ExecResult r = runTool("simnas-layout", {make});
    if (r.status != 0)
        throw std::runtime_error("simnas-layout failed: " + r.output);
}

// One verb of the docker stand-in, e.g. docker({"install"}), docker({"daemon", "stop"}),
// docker({"container", "web", "running", "0.0.0.0:80->80/tcp"}). Returns its output.
inline std::string docker(const std::vector<std::string>& args) {
    ExecResult r = runTool("simnas-docker", args);
    if (r.status != 0)
        throw std::runtime_error("simnas-docker failed: " + r.output);
    return r.output;
}

// Stops the helper services the stand-in's "docker run" started (a NAS that is down has none).
inline void stopHelpers() {
    (void)runTool("simnas-docker", {"stop-helpers"});
}

}  // namespace simnas
