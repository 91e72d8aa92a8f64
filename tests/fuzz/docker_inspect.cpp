// The import check: after the transfer the NAS prints what "docker image inspect" reports for
// the image (the input). Only "<image ID> linux <architecture>" (blanks around it aside) confirms
// the image; anything else is one of the transfer and import texts.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "core/hex.hpp"
#include "fuzz/fuzz_common.hpp"
#include "images/verified_image.hpp"

namespace {

constexpr std::string_view kImageBytes = "not really an image, but verified like one";

// One verified image file for the whole run; load() starts again at its first byte each time.
qv::verifiedImage& image() {
    static std::optional<qv::verifiedImage> verified = [] {
        char tmpl[] = "/tmp/qv-fuzz-image-XXXXXX";
        if (!::mkdtemp(tmpl))
            qvfuzz::broken("no temporary folder");
        qv::imageBundle bundle;
        bundle.root = tmpl;
        bundle.records.push_back({"amd64", "helper-linux-amd64.tar.gz", qv::sha256Hex(kImageBytes),
                                  static_cast<std::int64_t>(kImageBytes.size()),
                                  "sha256:" + std::string(64, 'e')});
        const auto file = std::filesystem::path(tmpl) / "helper-linux-amd64.tar.gz";
        std::ofstream(file, std::ios::binary) << kImageBytes;
        FakeRemote nas;
        nas.on("uname -m", ok("x86_64\n"));
        auto v = qv::selectAndVerify(bundle, qv::Context::background(), nas);
        // The open descriptor keeps the file readable after the folder is gone.
        std::filesystem::remove_all(tmpl);
        if (!v)
            qvfuzz::broken("the test image does not verify");
        return std::optional<qv::verifiedImage>(std::move(*v));
    }();
    return *verified;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string output(reinterpret_cast<const char*>(data), size);
    qv::verifiedImage& v = image();
    FakeRemote nas;
    nas.on("cat > ", ok(""));
    nas.on("sha256sum", ok(output));
    auto st = v.load(qv::Context::background(), connectedTo(nas), "/volume1/docker/quorvia-helper",
                     nullptr);
    const std::string expected = v.record().ImageID + " linux amd64";
    const auto first = output.find_first_not_of(" \t\n\r\v\f");
    const auto last = output.find_last_not_of(" \t\n\r\v\f");
    const bool confirms =
        first != std::string::npos && output.substr(first, last - first + 1) == expected;
    if (st.has_value() != confirms)
        qvfuzz::broken("import confirmed by anything but the expected image line");
    if (!st && !qvfuzz::catalogKeys().contains(st.error().message()))
        qvfuzz::broken("failure text the page does not know");
    const auto calls = nas.calls();
    if (calls.empty() || calls.front().input != kImageBytes)
        qvfuzz::broken("image not streamed whole");
    return 0;
}
