// What a verified image archive says of the image it carries, and whether Docker holds exactly
// that image. Docker's classic image store names an image by its configuration's digest (the
// record's ImageID); containerd's image store names it by its manifest's digest, which the archive
// does not carry, so there the layers, the configuration, OS and architecture must agree.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/reader.hpp"
#include "images/image_bundle.hpp"

namespace qv {

struct imageIdentity {
    std::string id;                   // "sha256:" + the configuration's digest (ImageID)
    std::vector<std::string> tags;    // the names the archive gives the image
    std::string os;                   // as the configuration says
    std::string architecture;         // as the configuration says
    std::vector<std::string> layers;  // the uncompressed layers' digests, bottom first
    nlohmann::json config;            // the container configuration (command, environment …)
};

// Reads the archive's manifest.json and the configuration it names, stopping as soon as both
// are read. The configuration is the entry whose SHA-256 is the record's ImageID, and the only
// image of the manifest must name it; its OS must be Linux and its architecture the record's.
// Fails with a sentence of its own, for the caller to replace.
// The archive may be gzip'd or a plain tar, as Docker takes both.
[[nodiscard]] Result<imageIdentity> readImageIdentity(const Context& ctx, Reader& archive,
                                                      const imageRecord& record);

// The same for an open file, read by position: the file's offset stays where it is.
[[nodiscard]] Result<imageIdentity> readImageIdentity(const Context& ctx, int fd,
                                                      const imageRecord& record);

// The same for the two entries read out of an archive elsewhere (the NAS's own copy): its
// manifest.json and the entry it names as the configuration, under that name. Both are bounded
// in size; the configuration's SHA-256 must be the record's ImageID, checked here.
[[nodiscard]] Result<imageIdentity> readImageIdentity(std::string_view manifest,
                                                      const std::string& configName,
                                                      std::string_view config,
                                                      const imageRecord& record);

// The name a manifest.json gives its one image's configuration entry, to read that entry by;
// none when the text is no such manifest. What the entries say is only trusted through
// readImageIdentity.
std::optional<std::string> manifestConfigName(std::string_view manifest);

// The largest manifest.json or configuration read.
inline constexpr std::size_t kMaxImageDescription = 1 << 20;

// The reference to start the image by when Docker's answer shows exactly this image, else none.
// The answer is two lines (blank ones aside): the daemon's storage driver status ("docker info"
// as JSON), then the image's inspection as JSON. The reference is Docker's own immutable ID of the
// image: the configuration's digest in the classic store, the manifest's digest in containerd's
// store.
std::optional<std::string> confirmedImage(const imageIdentity& identity, std::string_view answer);

// The same without the archive, where Docker's classic store answers: it names an image by its
// configuration's digest, which covers the layers and the configuration, so an Id that is the
// record's ImageID, with Linux and the record's architecture, is this very image. The answer is
// the storage status, then the inspection by ImageID; containerd's store is never confirmed so.
std::optional<std::string> confirmedByImageId(const imageRecord& record, std::string_view answer);

}  // namespace qv
