// Whether the helper can read a chosen media folder. It runs as root in its container, but with
// every capability dropped, so it reads only what the folder's own permissions (or an ACL) allow
// it, unlike the commands of the assistant, which run with every right.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "nas/connected_nas.hpp"
#include "nas/remote.hpp"

namespace qv {

// The helper could not tell whether it reads its media folders.
inline constexpr const char* kHelperCheckFailed =
    "Der Helper konnte seine Medienordner nicht prüfen. Bitte den Status in der "
    "NAS-Container-App prüfen; die Installation wird nicht als erfolgreich angezeigt.";

// The user's sentence for a folder the helper cannot read, naming the folder on the NAS.
inline constexpr std::string_view kFolderUnreadableTemplate =
    "Der Helper kann den Ordner „{folder}“ nicht lesen; bitte in den Berechtigungen der Freigabe "
    "allen Benutzern Lesezugriff erlauben und danach erneut installieren.";
sentence folderAccessMessage(std::string_view nasFolder);

// A folder's permissions as "ls -ldn" prints them.
struct folderMode {
    std::string mode;  // "drwxrwx---", with a trailing mark where the folder has more (an ACL)
    long uid = -1;
    long gid = -1;
};

// The first line of "ls -ldn" output of one directory, or nothing when it has another form.
std::optional<folderMode> parseFolderMode(std::string_view output);

// True only when owner, group and mode alone rule out that root without capabilities lists and
// searches the folder: owner and group not root, no read and search right for others, and no
// mark of an ACL or anything else that could still let it in.
bool modeLocksOutHelper(const folderMode& found);

// Refuses a folder whose permissions on the NAS already say that the helper cannot read it.
// Where they leave it open, or the probe gives no clear answer, the helper's own view decides
// after the start.
[[nodiscard]] Status checkFolderModes(const Context& ctx, remote& nas, std::string_view nasFolder);

// Run by Node.js inside the helper container with the container paths as its arguments: prints
// "listed" when it can list and search each, else "unlisted " and the first one it cannot.
extern const std::string_view kFolderListScript;

// Asks the running helper container whether it can list and search the folder under its
// container path; refuses naming the NAS folder when it cannot.
[[nodiscard]] Status checkHelperListsFolder(const Context& ctx, const connectedNas& nas,
                                            std::string_view container,
                                            std::string_view containerPath,
                                            std::string_view nasFolder);

}  // namespace qv
