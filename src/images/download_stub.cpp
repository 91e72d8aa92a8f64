// Temporary: no download until the HTTPS client lands.
#include "images/download.hpp"

namespace qv {

PrepareFn makeDownloadHook(ProgressFn) {
    return [](const Context&, const imageRecord&) -> Result<std::string> {
        return fail("Das Helper-Image konnte nicht geladen werden.");
    };
}

}  // namespace qv
