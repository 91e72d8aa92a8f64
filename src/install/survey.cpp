// The survey before an installation: media folders, install root, existing installations, the
// graphics device and free space, all read from the NAS without writing anything there.
#include "install/survey.hpp"

#include "core/text.hpp"
#include "images/run_deadline.hpp"
#include "inspection/folder_access.hpp"
#include "inspection/free_space.hpp"
#include "inspection/install_location.hpp"
#include "inspection/media.hpp"
#include "inspection/port_check.hpp"
#include "install/archive.hpp"
#include "install/config_files.hpp"
#include "install/install_lock.hpp"

namespace qv {

namespace {

constexpr const char* kRenderProbeMessage =
    "Der NAS-Grafikzugang konnte nicht geprüft werden. Bitte die SSH-Verbindung prüfen.";

// Only UGREEN's prebuilt image is offered the graphics device.
bool offersRenderDevice(nasPlatform platform) {
    switch (platform) {
        case nasPlatform::ugreen:
            return true;
        case nasPlatform::synology:
        case nasPlatform::qnap:
            return false;
    }
    return false;
}

Status checkMediaFolders(const Context& ctx, const connectedNas& nas, const installPlan& plan) {
    for (const mediaMount& m : plan.mounts()) {
        if (auto st = checkMedia(ctx, nas.shell(), nas.platform, m.folder); !st)
            return st;
        if (auto st = checkFolderModes(ctx, nas.shell(), m.folder); !st)
            return st;
    }
    return {};
}

// The re-check's sentences: the check's own, and what stays on the NAS. Each text is whole so
// that the page finds it in the catalog.
struct recheckMessages {
    const char* prebuilt;  // install root, transferred image file, imported image
    const char* build;     // install root with installation.log, built image
};

recheckMessages recheckText(mediaFault fault) {
    switch (fault) {
        case mediaFault::unreadable:
        case mediaFault::lost:  // right before the start, said as before: what stays there
            return {
                "Der gewählte Medienordner ist nicht lesbar. Der Installationsordner, "
                "helper-image.tar.gz und das importierte Image bleiben auf dem NAS erhalten.",
                "Der gewählte Medienordner ist nicht lesbar. Der Installationsordner mit "
                "installation.log und das gebaute Image bleiben auf dem NAS erhalten."};
        case mediaFault::ambiguous:
            return {
                "Medienordner konnte nicht eindeutig geprüft werden. Der Installationsordner, "
                "helper-image.tar.gz und das importierte Image bleiben auf dem NAS erhalten.",
                "Medienordner konnte nicht eindeutig geprüft werden. Der Installationsordner mit "
                "installation.log und das gebaute Image bleiben auf dem NAS erhalten."};
        case mediaFault::outside:
            return {
                "Dieser Ordner verweist außerhalb einer NAS-Medienfreigabe. Der "
                "Installationsordner, helper-image.tar.gz und das importierte Image bleiben auf "
                "dem NAS erhalten.",
                "Dieser Ordner verweist außerhalb einer NAS-Medienfreigabe. Der "
                "Installationsordner mit installation.log und das gebaute Image bleiben auf dem "
                "NAS erhalten."};
    }
    return recheckText(mediaFault::unreadable);
}

// The free-space check for one installation: the archive's content as the payload, plan and
// findings make it, the image file's size from its record (image null: the build path, no
// image). A payload that cannot be read is left to the archive step to report.
Status checkFreeSpaceFor(const Context& ctx, const connectedNas& nas,
                         std::string_view helperPayload, const installPlan& plan,
                         const surveyFindings& found, const imageRecord* image) {
    const auto content = archiveContentBytes(helperPayload, plan, found, image);
    if (!content)
        return {};
    const std::uint64_t imageBytes = image && image->Bytes > 0 ? image->Bytes : 0;
    return checkFreeSpace(ctx, nas, found.installRoot, *content, imageBytes);
}

}  // namespace

pairing finalRecord(const installPlan& plan, const surveyFindings& found) {
    pairing record = plan.record();
    record.Project = found.installRoot;
    record.RenderDevice = found.renderDevice;
    return record;
}

Result<surveyFindings> surveyInstallation(const Context& ctx, const connectedNas& nas,
                                          const installPlan& plan, std::string_view helperPayload,
                                          const imageRecord* image) {
    // Another assistant's run on this NAS is said before anything else; the lock the run takes
    // before its first write is what keeps the two apart.
    if (auto st = checkNoOtherInstallation(ctx, nas.shell()); !st)
        return fail(st.error());
    if (auto st = checkMediaFolders(ctx, nas, plan); !st)
        return fail(st.error());
    surveyFindings found;
    auto root = resolveInstallRoot(ctx, nas.shell(), nas.platform, plan.chosen().value());
    if (!root)
        return fail(root.error());
    found.installRoot = std::move(*root);
    if (auto st = checkInstallRoot(ctx, nas.shell(), nas.platform, found.installRoot); !st)
        return fail(st.error());
    if (auto st = checkRootOnlyChain(ctx, nas.shell(), found.installRoot); !st)
        return fail(st.error());
    const int port = static_cast<int>(plan.chosen().port());
    auto before = surveyExisting(ctx, nas, found.installRoot, port);
    if (!before)
        return fail(before.error());
    found.unfinished = before->kind == existingKind::unfinished;
    found.leftoverContainer = before->leftoverContainer;
    found.mark = std::move(before->mark);
    // The unfinished run's own container, which the run replaces, may hold the port through
    // Docker's proxy: that listener is not in the way.
    if (auto st = checkPortFree(ctx, nas.shell(), port, before->leftoverHoldsPort); !st)
        return fail(st.error());

    if (image && offersRenderDevice(nas.platform)) {
        RunResult probe = nas.shell().Run(ctx, kRenderProbeCommand);
        if (!probe.ok())
            return fail(stepFailure(runStep::renderProbe, ctx, Error(kRenderProbeMessage)));
        if (trimAsciiSpace(probe.output) == kRenderDevice)
            found.renderDevice = std::string(kRenderDevice);
    }

    // Room for everything that follows, before anything is written on the NAS.
    if (auto st = checkFreeSpaceFor(ctx, nas, helperPayload, plan, found, image); !st)
        return fail(st.error());
    return found;
}

Status recheckMediaFolders(const Context& ctx, const connectedNas& nas, const installPlan& plan,
                           bool prebuilt) {
    for (const mediaMount& m : plan.mounts()) {
        // The folders passed the same path rules minutes ago, so only the checks on the NAS can
        // fail here.
        if (auto fault = probeMedia(ctx, nas.shell(), nas.platform, m.folder)) {
            const recheckMessages text = recheckText(*fault);
            const mediaFault said = *fault == mediaFault::lost ? mediaFault::unreadable : *fault;
            return fail(Error(mediaFaultText(said)).wrap(prebuilt ? text.prebuilt : text.build));
        }
    }
    return {};
}

}  // namespace qv
