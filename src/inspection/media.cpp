// Which NAS paths count as media folders, how the container sees them, and the listings and
// real-path checks on the NAS behind the folder dialog.
#include "inspection/media.hpp"

#include <algorithm>
#include <array>
#include <regex>

#include "core/text.hpp"
#include "inspection/inspection_text.hpp"
#include "nas/path_cli.hpp"

namespace qv {

namespace {

constexpr const char* kInvalid = "Ungültiger Medienordner.";
constexpr const char* kNotShare = "Bitte eine NAS-Freigabe wählen.";
constexpr const char* kForbidden =
    "Bitte einen Medienordner außerhalb von System- und Helper-Ordnern wählen.";
constexpr const char* kListFailed = "Medienordner konnten nicht gelesen werden.";
// A step that failed because the connection is gone can only be done again on a new one.
constexpr const char* kConnectionLost =
    "Medienordner konnten nicht gelesen werden: Die Verbindung zum NAS ist unterbrochen. Bitte neu "
    "verbinden.";
constexpr const char* kTooMany = "Bitte einen kleineren Medienordner wählen.";
constexpr const char* kUnreadable = "Der gewählte Medienordner ist nicht lesbar.";
constexpr const char* kAmbiguous = "Medienordner konnte nicht eindeutig geprüft werden.";
constexpr const char* kOutside = "Dieser Ordner verweist außerhalb einer NAS-Medienfreigabe.";

// Compiled once at start-up; both are matched against whole texts.
const std::regex kVolumePath(R"(^/volume[1-9][0-9]*/[^/]+(?:/.*)?$)");
// Tested against the resolved share root, not the path the user chose. It ends after one segment
// below the volume folder, so /share/CACHEDEV1_DATA/Multimedia matches and
// /share/CACHEDEV1_DATA/Multimedia/Filme does not.
const std::regex kQnapShare(
    R"(^/share/(CACHEDEV[0-9]+_DATA|CE_CACHEDEV[0-9]+_DATA|MD[0-9]+_DATA|HDA_DATA|ZFS[0-9A-Za-z_]*|[^/.]+_DATA)/[^/]+$)");

// Entries here and in kForbiddenNames must be lower case, because forbiddenShare lowers the share
// name before comparing.
constexpr std::array<std::string_view, 3> kForbiddenPrefixes = {"cachedev", "ce_cachedev",
                                                                "md0_data"};
constexpr std::array<std::string_view, 5> kForbiddenNames = {"docker", "container", "homes", "home",
                                                             "web"};

}  // namespace

// Takes the bare share name, the segment after /share or /volumeN. Prefixes catch numbered
// variants: "CACHEDEV1_DATA" is lowered to "cachedev1_data" and refused, while "Docker" has to
// equal a whole entry, so "docker-media" passes.
bool forbiddenShare(std::string_view share) {
    if (share.starts_with('.') || share.starts_with('@'))
        return true;
    const std::string name = lowerAscii(share);
    for (auto prefix : kForbiddenPrefixes) {
        if (name.starts_with(prefix))
            return true;
    }
    return std::ranges::find(kForbiddenNames, std::string_view(name)) != kForbiddenNames.end();
}

// Purely textual, without NAS access; links are resolved later by probeMedia. An empty path
// succeeds with an empty result, so a caller that needs a folder must test for that itself.
Result<std::string> mediaPath(nasPlatform platform, std::string_view path) {
    if (path.empty())
        return std::string();
    // The explicit length 4 keeps the leading NUL in the search set; built from the bare literal,
    // the view would end before its first character.
    if (path.size() > inspection::kPathMax ||
        path.find_first_of(std::string_view("\0\r\n\\", 4)) != std::string_view::npos ||
        path.ends_with('/') || path.find("//") != std::string_view::npos) {
        return fail(kInvalid);
    }
    const auto seg = inspection::split(path, '/');
    // Starts at 1 because the text before the leading slash is an empty segment. A path without
    // that slash gets through here and is refused by the share test below.
    for (std::size_t i = 1; i < seg.size(); ++i) {
        if (seg[i].empty() || seg[i] == "." || seg[i] == "..")
            return fail(kInvalid);
    }
    const bool inShare = shareLayoutOf(platform) == shareLayout::shareFolder
                             ? path.size() >= 7 && path.starts_with("/share/")
                             : inspection::matches(path, kVolumePath);
    if (!inShare)
        return fail(kNotShare);
    if (seg.size() < 3 || forbiddenShare(seg[2]))
        return fail(kForbidden);

    // The volume or "share" segment is dropped: /volume1/video/Filme becomes /media/video/Filme.
    std::string out = "/media";
    for (std::size_t i = 2; i < seg.size(); ++i) {
        out += '/';
        out += seg[i];
    }
    return out;
}

const char* mediaFaultText(mediaFault fault) {
    switch (fault) {
        case mediaFault::unreadable:
            return kUnreadable;
        case mediaFault::ambiguous:
            return kAmbiguous;
        case mediaFault::outside:
            return kOutside;
        case mediaFault::lost:
            return kConnectionLost;
    }
    // Reached only by a value outside the enumerators.
    return kUnreadable;
}

Status checkMedia(const Context& ctx, remote& nas, nasPlatform platform, std::string_view path) {
    auto mapped = mediaPath(platform, path);
    if (!mapped)
        return fail(mapped.error());
    // An empty path maps to nothing and names no folder to check.
    if (path.empty())
        return fail(kInvalid);
    if (auto fault = probeMedia(ctx, nas, platform, path)) {
        // Handled apart from the other faults so that the error keeps its connection-lost kind and
        // callers can tell it from a bad folder.
        if (*fault == mediaFault::lost)
            return fail(Error::connectionLost(kConnectionLost));
        return fail(mediaFaultText(*fault));
    }
    return {};
}

// Expects a path that mediaPath has accepted, as checkMedia ensures; with fewer than three
// segments the share root would be empty. No value means the folder passed.
std::optional<mediaFault> probeMedia(const Context& ctx, remote& nas, nasPlatform platform,
                                     std::string_view path) {
    const std::string root = inspection::shareRoot(path);
    RunResult run = nas.Run(ctx, pathCli::readableFolderRealPaths(path, root));
    if (!run.ok())
        return run.error->is(ErrorKind::ConnectionLost) ? mediaFault::lost : mediaFault::unreadable;

    // The share root's real path is read first, the folder's second. Trimming removes the final
    // line break, which would count as a third piece; a line break inside a folder name still
    // makes the count wrong and ends as ambiguous.
    const auto lines = inspection::split(trimAsciiSpace(run.output), '\n');
    if (lines.size() != 2)
        return mediaFault::ambiguous;
    const std::string_view realRoot = lines[0];
    const std::string_view realPath = lines[1];
    const std::regex& shape =
        shareLayoutOf(platform) == shareLayout::shareFolder ? kQnapShare : kVolumePath;
    // Tested before the pattern, since matches() also returns false for overlong text and the
    // fault would then be reported as outside.
    if (realRoot.size() > inspection::kPathMax || realPath.size() > inspection::kPathMax) {
        return mediaFault::ambiguous;
    }
    if (!inspection::matches(realRoot, shape))
        return mediaFault::outside;
    // The slash after the prefix matters: with root /volume1/video, the path /volume1/video2
    // shares the prefix but has '2' at index 14.
    const bool inside = realPath == realRoot ||
                        (realPath.starts_with(realRoot) && realPath.size() > realRoot.size() &&
                         realPath[realRoot.size()] == '/');
    if (!inside)
        return mediaFault::outside;
    return std::nullopt;
}

Result<std::vector<folder>> listFolders(const Context& ctx, remote& nas, nasPlatform platform,
                                        std::string_view path) {
    std::string script;
    if (!path.empty()) {
        auto mapped = mediaPath(platform, path);
        if (!mapped)
            return fail(mapped.error());
        // Runs before the listing, so a folder whose real path leaves its share is never listed.
        if (auto checked = checkMedia(ctx, nas, platform, path); !checked) {
            return fail(checked.error());
        }
        script = pathCli::foldersIn(path);
    } else if (shareLayoutOf(platform) == shareLayout::shareFolder) {
        script = pathCli::foldersMatching("/share/*");
    } else {
        // The glob is wider than kVolumePath (it also matches /volume0/x); mediaPath narrows the
        // results below.
        script = pathCli::foldersMatching("/volume[0-9]*/*");
    }

    RunResult run = nas.Run(ctx, script);
    if (!run.ok()) {
        if (run.error->is(ErrorKind::ConnectionLost))
            return fail(Error::connectionLost(kConnectionLost));
        return fail(kListFailed);
    }

    std::vector<folder> folders;
    // Splitting at NUL keeps a name with a line break in one piece, which mediaPath then refuses.
    for (auto piece : inspection::split(run.output, '\0')) {
        // Pieces that are no media folder of this platform (system shares, odd names, stray
        // error text) are left out silently.
        if (piece.empty() || !mediaPath(platform, piece))
            continue;
        // Counts accepted folders only. Exactly kFolderLimit are returned; one more fails the
        // whole listing instead of cutting it short.
        if (folders.size() == kFolderLimit)
            return fail(kTooMany);
        const auto slash = piece.rfind('/');
        folders.push_back(folder{std::string(piece), std::string(piece.substr(slash + 1))});
    }
    return folders;
}

}  // namespace qv
