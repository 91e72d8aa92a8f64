// The image manifest through the bundle loader, with the prebuilt switch on and off. The helper
// payload is empty here, so a manifest that names its digest (in the seeds and the dictionary)
// gets as far as the record rules. Exactly one outcome, a known text for every refusal, and only
// records that keep the release's rules in an accepted bundle.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "images/image_bundle.hpp"

namespace {

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

bool loaderText(const std::string& m) {
    return m == "Das Installer-Paket enthält ungültige Image-Metadaten." ||
           m.starts_with("Das fertige Helper-Image fehlt im Installer-Paket.") ||
           m.starts_with("Helper-Image und Installer-Konfiguration passen nicht zusammen.");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (bool prebuilt : {false, true}) {
        const qv::BundleLoad load = qv::loadImageBundleFrom(text, "", prebuilt, [] {
            return qv::Result<std::string>(std::string("/opt/quorvia/bin/quorvia-helper-setup"));
        });
        if (load.bundle && load.error)
            broken("bundle and error at once");
        if (load.error && !loaderText(load.error->message()))
            broken("unknown refusal text");
        if (!load.bundle)
            continue;
        if (load.bundle->root != "/opt/quorvia/bin/helper-images" || load.bundle->records.empty())
            broken("bundle without records or in the wrong folder");
        bool amd64 = false, arm64 = false;
        for (const auto& r : load.bundle->records) {
            bool& seen = r.Architecture == "amd64" ? amd64 : arm64;
            if ((r.Architecture != "amd64" && r.Architecture != "arm64") || seen)
                broken("architecture unknown or twice");
            seen = true;
            if (r.File.empty() || r.File.find('/') != std::string::npos ||
                !r.File.ends_with(".tar.gz") || r.Bytes < 1 || !qv::isHexDigest(r.SHA256) ||
                !r.ImageID.starts_with("sha256:") ||
                !qv::isHexDigest(std::string_view(r.ImageID).substr(7))) {
                broken("record that breaks the release rules");
            }
        }
    }
    return 0;
}
