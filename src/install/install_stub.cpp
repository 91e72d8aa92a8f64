// Temporary: selection rules and the run until the installation lands.
#include "install/install_run.hpp"
#include "install/selection.hpp"

namespace qv {

selection normalise(selection sel) { return sel; }
std::vector<std::string> folders(const selection& sel) { return sel.MovieFolders; }
Status validateSelection(std::string_view, const selection&) { return {}; }
Status installUsingImage(const Context&, remote&, const std::string&, std::string_view, pairing,
                         selection, const ProgressFn&, std::shared_ptr<imageBundle>) {
    return fail("Die Installation ist in diesem Build noch nicht verfügbar.");
}

}  // namespace qv
