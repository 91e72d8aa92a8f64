// A docker image archive of any size for the image tests and benchmarks: one layer of random
// bytes, which the docker stand-in loads and checks like any other archive.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "core/shell.hpp"
#include "images/image_bundle.hpp"
#include "nas/simnas.hpp"

namespace qvtest {

inline std::string runHere(const std::string& command) {
    auto r = simnas::runLocal(command);
    if (r.status != 0)
        throw std::runtime_error(command + ": " + r.output);
    return r.output;
}

// Writes dir/helper-linux-amd64.tar.gz with a layer of layerBytes random bytes; its record.
inline qv::imageRecord makeLayerImage(const std::string& dir, std::int64_t layerBytes) {
    const std::string q = qv::shellQuote(dir);
    runHere("cd " + q + " && mkdir -p layer && head -c " + std::to_string(layerBytes) +
            " /dev/urandom > layer/blob && tar -cf layer.tar -C layer blob && rm -rf layer");
    const std::string diff = runHere("sha256sum " + q + "/layer.tar").substr(0, 64);
    runHere("cd " + q +
            " && printf '%s' '{\"architecture\":\"amd64\",\"os\":\"linux\",\"rootfs\":"
            "{\"type\":\"layers\",\"diff_ids\":[\"sha256:" +
            diff + "\"]}}' > config.json");
    const std::string config = runHere("sha256sum " + q + "/config.json").substr(0, 64);
    runHere("cd " + q +
            " && printf '%s' '[{\"Config\":\"config.json\",\"RepoTags\":"
            "[\"quorvia-helper:test\"],\"Layers\":[\"layer.tar\"]}]' > manifest.json && "
            "tar -cf helper-linux-amd64.tar.gz manifest.json config.json layer.tar && "
            "rm -f layer.tar config.json manifest.json");
    const std::string file = dir + "/helper-linux-amd64.tar.gz";
    return {"amd64", "helper-linux-amd64.tar.gz",
            runHere("sha256sum " + qv::shellQuote(file)).substr(0, 64),
            static_cast<std::int64_t>(std::filesystem::file_size(file)), "sha256:" + config};
}

// Waits up to five seconds until the file on the NAS has the size: the bytes sent so far have
// landed, as they would have before a link drops.
inline bool waitForSizeOnNas(const std::string& file, std::int64_t bytes) {
    return simnas::exec("for i in $(seq 100); do [ \"$(stat -c %s " + qv::shellQuote(file) +
                        " 2>/dev/null)\" = " + std::to_string(bytes) +
                        " ] && exit 0; sleep 0.05; done; exit 1")
               .status == 0;
}

}  // namespace qvtest
