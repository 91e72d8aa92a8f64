// Where the helper is installed on the NAS, and whether an installation exists already.
#pragma once

#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/media_selection.hpp"
#include "core/platform.hpp"
#include "nas/connected_nas.hpp"
#include "nas/remote.hpp"

namespace qv {

// An earlier helper or its install root is on the NAS: this installation does not go on.
inline constexpr const char* kAlreadyInstalledMessage =
    "Auf diesem NAS ist bereits ein Helper oder sein Installationsordner vorhanden. Bitte die "
    "bestehende Verbindung verwenden oder in Wiedergabe & NAS „Helper aktualisieren“ wählen.";

// The default install root for the first chosen media folder (movies, else series); no NAS
// access. Empty when neither folder is set.
std::string installRoot(nasPlatform platform, std::string_view movies, std::string_view series);
// The install root to use: the default, or on QNAP the real Container share or the data volume
// of the first chosen media folder.
[[nodiscard]] Result<std::string> resolveInstallRoot(const Context& ctx, remote& nas,
                                                     nasPlatform platform, const selection& sel);
// The nearest existing ancestor of the install root must lie where the platform keeps it.
[[nodiscard]] Status checkInstallRoot(const Context& ctx, remote& nas, nasPlatform platform,
                                      std::string_view root);
// Refuses an install root whose nearest existing folder, or one above it, an account other than
// root could change: such an account could swap the install root or a folder on its way for a
// link at any later step or start of the helper.
[[nodiscard]] Status checkRootOnlyChain(const Context& ctx, remote& nas, std::string_view root);

// The name of the container the assistant starts.
inline constexpr std::string_view kHelperContainerName = "quorvia-helper";

// A run marks the install root it created with this file, from the command that creates the
// root until the helper is ready; a root that carries it is this installer's unfinished work.
inline constexpr std::string_view kUnfinishedMarkName = ".quorvia-setup-unfinished";
std::string unfinishedMarkPath(std::string_view root);
// The mark's content: this installer's label, the assistant's version and the identity of the
// image the run brings (its ImageID, or the build tag). Holds nothing secret.
std::string unfinishedMarkContent(std::string_view imageIdentity);
// True when the content is a mark of this installer.
bool isOwnUnfinishedMark(std::string_view content);
// The shell test that holds when the install root is a root-owned folder, no symbolic link, and
// its mark a root-owned regular file, no symbolic link. The commands run as root, so "owned by
// the effective user" is "owned by root".
std::string ownUnfinishedRootTest(std::string_view root);

// What the existing-installation check found in the way of a new installation.
enum class existingKind {
    none,        // nothing: a first installation
    unfinished,  // this installer's own unfinished install root: the run continues it
};
struct existingFindings {
    existingKind kind = existingKind::none;
    bool leftoverContainer = false;  // the unfinished run's own helper container exists
    bool leftoverHoldsPort = false;  // and it publishes the helper port
    std::string mark;                // the mark's content as found
};

// The existing-installation check. Refused: an install root that exists (also as a dangling
// link), a container that carries the product's name in any letter case, a container that
// publishes the helper port on the host. The one exception continues the assistant's own
// unfinished work: an install root carrying a valid mark of this installer (and then the helper
// container carrying this installer's label, with the port it publishes) is not in the way.
// Reads only.
[[nodiscard]] Result<existingFindings> surveyExisting(const Context& ctx, const connectedNas& nas,
                                                      std::string_view root, int helperPort);

}  // namespace qv
