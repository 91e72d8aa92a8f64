// Argument lists for the docker commands of the installation.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/progress.hpp"
#include "install/install_plan.hpp"
#include "install/survey.hpp"
#include "nas/docker_cli.hpp"
#include "nas/remote.hpp"

namespace qv {

// "--volume" and "folder:containerPath:ro" per non-empty chosen folder, movies first.
std::vector<std::string> mountArgs(const installPlan& plan);

// The first usable public IPv4 address of a STREAM line of "getent ahostsv4" output, or empty.
std::string firstPublicStreamAddress(std::string_view probeOutput);

// "--add-host" and "mirror:address" pinning the package mirror for the on-NAS build, or nothing
// when no mirror is configured or the NAS gives no usable address.
std::vector<std::string> buildRepositoryHostArgs(const Context& ctx, remote& nas);
// The same for a given mirror host name (empty: nothing, no probe).
std::vector<std::string> buildRepositoryHostArgs(const Context& ctx, remote& nas,
                                                 std::string_view mirrorHost);

// The complete docker run argument list of the helper container, the client's path first.
std::vector<std::string> containerStartArgs(const dockerCli& docker, const installPlan& plan,
                                            const surveyFindings& found, std::string_view image);

// "key=version" (the assistant's version) for the installer label on container and image.
std::string installerLabel();

}  // namespace qv
