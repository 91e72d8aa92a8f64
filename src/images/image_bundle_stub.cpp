// Temporary: no bundle until the manifest loader lands.
#include "images/image_bundle.hpp"

namespace qv {

BundleLoad loadImageBundle() { return {}; }

}  // namespace qv
