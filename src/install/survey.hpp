// The survey of the NAS before an installation writes anything: the checks that only read, and
// what they found as a value of its own. The plan stays as it was made.
#pragma once

#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/progress.hpp"
#include "images/image_bundle.hpp"
#include "install/install_plan.hpp"
#include "nas/connected_nas.hpp"

namespace qv {

// Prints the render device's path when the NAS has it.
inline constexpr std::string_view kRenderProbeCommand =
    "if [ -c /dev/dri/renderD128 ]; then printf /dev/dri/renderD128; fi";

// What the survey found on the NAS.
struct surveyFindings {
    std::string installRoot;   // the install root as resolved on the NAS
    std::string renderDevice;  // the graphics device offered to the container, or empty
    // The install root is this installer's own unfinished one: the run continues it.
    bool unfinished = false;
    bool leftoverContainer = false;  // the unfinished run's helper container exists
    std::string mark{};              // the unfinished root's mark as the survey read it
};

// The pairing record the page receives at the end of a run: the plan's, with the install root
// and device the survey found.
pairing finalRecord(const installPlan& plan, const surveyFindings& found);

// The read-only checks in their fixed order: another installation running on the NAS, the
// chosen media folders (with whether their permissions already lock the helper out), the install
// root (and that only root may change the folders on its way), an existing installation, a
// program on the helper port, the graphics device (for a prebuilt image on UGREEN) and the free
// space for the archive and the image. image is the chosen prebuilt image, or null in the
// build path.
[[nodiscard]] Result<surveyFindings> surveyInstallation(const Context& ctx, const connectedNas& nas,
                                                        const installPlan& plan,
                                                        std::string_view helperPayload,
                                                        const imageRecord* image);

// The chosen folders checked once more right before the container start; a failure also says
// what stays on the NAS (prebuilt: the transferred and imported image; else the built one).
[[nodiscard]] Status recheckMediaFolders(const Context& ctx, const connectedNas& nas,
                                         const installPlan& plan, bool prebuilt);

}  // namespace qv
