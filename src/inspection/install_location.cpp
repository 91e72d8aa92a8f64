// Chooses and checks the helper's install root on the NAS, and refuses to install over an
// existing helper, its folder, or a container that already holds the helper port.
#include "inspection/install_location.hpp"

#include <regex>

#include "core/settings.hpp"
#include "core/text.hpp"
#include "inspection/inspection_text.hpp"
#include "nas/file_cli.hpp"
#include "nas/folder_cli.hpp"
#include "nas/path_cli.hpp"

namespace qv {

namespace {

constexpr const char* kQnapDefault = "/share/Container/quorvia-helper";
// The real path of the Container share when there is one; nothing otherwise.
constexpr const char* kContainerRealPath =
    "if [ -d /share/Container ]; then cd /share/Container && pwd -P; fi";
constexpr const char* kContainerUnchecked =
    "Der Container-Speicherort konnte nicht geprüft werden.";
constexpr const char* kContainerElsewhere =
    "Der Container-Ordner verweist auf ein unerwartetes Ziel.";
constexpr const char* kVolumeUnchecked = "Das Datenvolume konnte nicht geprüft werden.";
constexpr const char* kVolumeUnsupported = "Das Datenvolume wird noch nicht unterstützt.";
constexpr const char* kRootUnsafe = "Der Installationsordner kann nicht sicher angelegt werden.";
constexpr const char* kDockerElsewhere = "Der Docker-Ordner verweist auf ein unerwartetes Ziel.";
constexpr const char* kRootShared =
    "Den Ordner für den Helper können auf diesem NAS auch Konten ohne Administratorrechte "
    "verändern; bitte die Schreibrechte der Freigabe auf Administratoren beschränken und die "
    "Installation danach erneut starten.";
constexpr const char* kListingFailed = "Vorhandene Installationen konnten nicht geprüft werden.";

// Real paths on QNAP, compiled once at start-up.
const std::regex kRealContainer(R"(^/share/[^/]+_DATA/Container$)");
const std::regex kDataVolume(R"(^[A-Za-z0-9_]+_DATA$)");
// The optional group lets the data volume itself match while the parent folder is still to be
// made. /share/CACHEDEV1_DATA and /share/CACHEDEV1_DATA/QuorviaHelper match;
// /share/CACHEDEV1_DATA/Public does not.
const std::regex kQnapAncestor(R"(^/share/[^/]+_DATA(?:/(Container|QuorviaHelper))?$)");

// The install root without its last segment.
std::string_view parentOf(std::string_view root) {
    const auto slash = root.rfind('/');
    return slash == std::string_view::npos ? root : root.substr(0, slash);
}

std::string_view firstMediaFolder(std::string_view movies, std::string_view series) {
    return movies.empty() ? series : movies;
}

constexpr std::string_view kRootExists = "exists";
constexpr std::string_view kMarkWord = "mark";
constexpr std::string_view kMarkFound = "mark\n";

bool mentionsHelperOrPort(std::string_view lowered, int helperPort) {
    const std::string published = ":" + std::to_string(helperPort) + "->";
    return lowered.find("quorvia") != std::string_view::npos ||
           lowered.find(published) != std::string_view::npos;
}

// True when a container named like the helper carries this installer's label, from the lines
// "<name> <label value>" of the label listing.
bool ownHelperContainer(std::string_view listing) {
    for (const auto line : inspection::split(listing, '\n')) {
        const auto space = line.find(' ');
        if (space == std::string_view::npos)
            continue;
        if (line.substr(0, space) == kHelperContainerName &&
            !trimAsciiSpace(line.substr(space + 1)).empty())
            return true;
    }
    return false;
}

// True when the container of that name publishes the helper port, from the lines
// "<name> <ports>" of the container listing.
bool publishesPort(std::string_view containers, std::string_view name, int helperPort) {
    const std::string published = ":" + std::to_string(helperPort) + "->";
    for (const auto line : inspection::split(containers, '\n')) {
        const auto space = line.find(' ');
        if (line.substr(0, space) == name && space != std::string_view::npos &&
            line.substr(space).find(published) != std::string_view::npos)
            return true;
    }
    return false;
}

// The container lines of the listing in the way of a continued run: every line but the one of
// the unfinished run's own container, tested as a first installation tests them.
bool othersInTheWay(std::string_view containers, int helperPort, bool skipOwn) {
    for (const auto line : inspection::split(containers, '\n')) {
        const auto space = line.find(' ');
        const std::string_view name = line.substr(0, space);
        if (skipOwn && name == kHelperContainerName)
            continue;
        if (mentionsHelperOrPort(lowerAscii(line), helperPort))
            return true;
    }
    return false;
}

}  // namespace

std::string unfinishedMarkPath(std::string_view root) {
    return std::string(root) + "/" + std::string(kUnfinishedMarkName);
}

std::string unfinishedMarkContent(std::string_view imageIdentity) {
    return "installer=" + std::string(settings::installerLabel) +
           "\nversion=" + std::string(settings::version) + "\nimage=" + std::string(imageIdentity) +
           "\n";
}

bool isOwnUnfinishedMark(std::string_view content) {
    const auto lines = inspection::split(content, '\n');
    // Three lines, each ended by a line break.
    if (lines.size() != 4 || !lines[3].empty())
        return false;
    const std::string installer = "installer=" + std::string(settings::installerLabel);
    return lines[0] == installer && lines[1].starts_with("version=") && lines[1].size() > 8 &&
           lines[2].starts_with("image=") && lines[2].size() > 6;
}

std::string ownUnfinishedRootTest(std::string_view root) {
    return folderCli::ownedFolderHolding(root, unfinishedMarkPath(root));
}

std::string installRoot(nasPlatform platform, std::string_view movies, std::string_view series) {
    if (shareLayoutOf(platform) == shareLayout::shareFolder)
        return kQnapDefault;
    const auto seg = inspection::split(firstMediaFolder(movies, series), '/');
    if (seg.size() < 2)
        return {};
    return "/" + std::string(seg[1]) + "/docker/quorvia-helper";
}

Result<std::string> resolveInstallRoot(const Context& ctx, remote& nas, nasPlatform platform,
                                       const selection& sel) {
    if (shareLayoutOf(platform) != shareLayout::shareFolder)
        return installRoot(platform, sel.Movies, sel.Series);

    RunResult container = nas.Run(ctx, kContainerRealPath);
    if (!container.ok())
        return fail(kContainerUnchecked);
    const std::string_view real = trimAsciiSpace(container.output);
    if (inspection::matches(real, kRealContainer))
        return std::string(real) + "/quorvia-helper";
    if (!real.empty())
        return fail(kContainerElsewhere);

    // No Container share: the helper goes onto the data volume of the first media folder.
    const std::string root = inspection::shareRoot(firstMediaFolder(sel.Movies, sel.Series));
    if (root.empty())
        return fail(kVolumeUnchecked);
    RunResult share = nas.Run(ctx, pathCli::realPath(root));
    if (!share.ok())
        return fail(kVolumeUnchecked);
    const auto seg = inspection::split(trimAsciiSpace(share.output), '/');
    if (seg.size() != 4 || !seg[0].empty() || seg[1] != "share" ||
        !inspection::matches(seg[2], kDataVolume) || seg[3].empty()) {
        return fail(kVolumeUnsupported);
    }
    return "/share/" + std::string(seg[2]) + "/QuorviaHelper/quorvia-helper";
}

Status checkInstallRoot(const Context& ctx, remote& nas, nasPlatform platform,
                        std::string_view root) {
    const std::string_view parent = parentOf(root);
    const auto seg = inspection::split(root, '/');
    const std::string_view volume = seg.size() > 1 ? seg[1] : std::string_view();

    RunResult run = nas.Run(ctx, pathCli::nearestExistingRealPath(parent));
    if (!run.ok())
        return fail(kRootUnsafe);
    const std::string_view real = trimAsciiSpace(run.output);

    if (shareLayoutOf(platform) == shareLayout::shareFolder) {
        if (!inspection::matches(real, kQnapAncestor))
            return fail(kContainerElsewhere);
        return {};
    }
    const std::string volumeRoot = "/" + std::string(volume);
    if (real != volumeRoot && real != volumeRoot + "/docker")
        return fail(kDockerElsewhere);
    return {};
}

Status checkRootOnlyChain(const Context& ctx, remote& nas, std::string_view root) {
    RunResult run = nas.Run(ctx, folderCli::rootOnlyChainAtNearest(parentOf(root)));
    if (!run.ok())
        return fail(kRootUnsafe);
    const std::string_view verdict = trimAsciiSpace(run.output);
    if (verdict == "shared")
        return fail(kRootShared);
    if (verdict != "root-only")
        return fail(kRootUnsafe);
    return {};
}

namespace {

// One listing: "exists" when anything stands at the install root (a dangling link too), then the
// containers' names and published ports.
RunResult listRootAndContainers(const Context& ctx, const connectedNas& nas,
                                std::string_view root) {
    return nas.shell().Run(ctx, pathCli::existsOrLink(root) + "\n" + nas.docker.containers());
}

}  // namespace

Result<existingFindings> surveyExisting(const Context& ctx, const connectedNas& nas,
                                        std::string_view root, int helperPort) {
    RunResult run = listRootAndContainers(ctx, nas, root);
    if (!run.ok())
        return fail(kListingFailed);
    if (!run.output.starts_with(kRootExists)) {
        if (mentionsHelperOrPort(lowerAscii(run.output), helperPort))
            return fail(kAlreadyInstalledMessage);
        return existingFindings{};
    }

    // The install root exists: only this installer's own unfinished one may be continued.
    RunResult mark = nas.shell().Run(
        ctx,
        fileCli::contentWhen(ownUnfinishedRootTest(root), kMarkWord, unfinishedMarkPath(root)));
    if (!mark.ok())
        return fail(kListingFailed);
    if (!mark.output.starts_with(kMarkFound))
        return fail(kAlreadyInstalledMessage);
    existingFindings found;
    found.mark = mark.output.substr(kMarkFound.size());
    if (!isOwnUnfinishedMark(found.mark))
        return fail(kAlreadyInstalledMessage);

    RunResult labels = nas.shell().Run(ctx, nas.docker.containerLabels(settings::installerLabel));
    if (!labels.ok())
        return fail(kListingFailed);
    found.leftoverContainer = ownHelperContainer(labels.output);
    const std::string_view containers = std::string_view(run.output).substr(kRootExists.size());
    if (othersInTheWay(containers, helperPort, found.leftoverContainer))
        return fail(kAlreadyInstalledMessage);
    found.leftoverHoldsPort =
        found.leftoverContainer && publishesPort(containers, kHelperContainerName, helperPort);
    found.kind = existingKind::unfinished;
    return found;
}

}  // namespace qv
