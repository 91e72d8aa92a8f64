// Downloading the helper image over HTTPS from the maker's download host.
#pragma once

#include "core/progress.hpp"
#include "images/image_bundle.hpp"

namespace qv {

// The download hook start-up stores as the bundle's prepare function; it reports its progress
// under the phase "Herunterladen" through update.
PrepareFn makeDownloadHook(ProgressFn update);

}  // namespace qv
