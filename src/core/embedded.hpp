// Files compiled into the executable at build time: the page files, the helper payload and the
// image manifest. The running program opens no file of its own.
#pragma once

#include <span>
#include <string_view>

namespace qv {

struct EmbeddedFile {
    std::string_view name;  // file name inside assets/, e.g. "index.html"
    std::string_view data;
};

std::span<const EmbeddedFile> embeddedAssets();
// The helper package as a gzip-compressed tar archive (may be empty in a build without one).
std::string_view embeddedHelperPayload();
// The image manifest JSON.
std::string_view embeddedImageManifest();

}  // namespace qv
