// Temporary: inspection until discovery, media folders and install location land.
#include "nas/discover.hpp"
#include "nas/install_location.hpp"
#include "nas/media.hpp"

namespace qv {

// Gives fixed answers without contacting the NAS or looking at the context, so no call here can
// fail. Checks succeed for any input, the docker path is a constant, and a media path comes back
// unchanged.
Result<std::string> discover(const Context&, remote&) { return std::string("/usr/bin/docker"); }
Result<std::string> mediaPath(std::string_view, std::string_view path) {
    return std::string(path);
}
bool forbiddenShare(std::string_view) { return false; }
Result<std::vector<folder>> listFolders(const Context&, remote&, std::string_view,
                                        std::string_view) {
    return std::vector<folder>{};
}
Status checkMedia(const Context&, remote&, std::string_view, std::string_view) { return {}; }
std::string installRoot(std::string_view, std::string_view, std::string_view) { return {}; }
// The empty string is returned as a success, so a successful Result does not mean that there is a
// usable path.
Result<std::string> resolveInstallRoot(const Context&, remote&, std::string_view,
                                       const selection&) {
    return std::string();
}
Status checkInstallRoot(const Context&, remote&, std::string_view, std::string_view) {
    return {};
}
Status existing(const Context&, remote&, std::string_view, std::string_view, int) { return {}; }

}  // namespace qv
