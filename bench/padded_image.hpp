// A valid helper image of a given size for the benchmarks: the built one with a layer of random
// bytes, and its manifest record.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>

#include "core/shell.hpp"
#include "images/image_bundle.hpp"
#include "nas/simnas.hpp"

namespace qvbench {

// Writes the image to folder/helper-linux-amd64.tar.gz; none (and a line on standard error) when
// it cannot be made.
inline std::optional<qv::imageRecord> paddedImage(const std::filesystem::path& folder, long mib) {
    const std::string file = "helper-linux-amd64.tar.gz";
    const auto made = simnas::runLocal(
        "python3 " + qv::shellQuote(std::string(QV_SOURCE_DIR) + "/tests/support/padded_image.py") +
        " " + qv::shellQuote(std::string(QV_BINARY_DIR) + "/helper-images/" + file) + " " +
        qv::shellQuote((folder / file).string()) + " " +
        std::to_string(static_cast<long long>(mib) << 20));
    if (made.status != 0) {
        std::fprintf(stderr, "no image: %s\n", made.output.c_str());
        return std::nullopt;
    }
    std::istringstream in(made.output);
    qv::imageRecord record;
    in >> record.SHA256 >> record.Bytes >> record.ImageID;
    record.Architecture = "amd64";
    record.File = file;
    return record;
}

}  // namespace qvbench
