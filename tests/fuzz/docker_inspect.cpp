// The image confirmation: after the import the NAS prints the storage driver's status and what
// "docker image inspect" reports of the image as JSON (the input). Only an answer that shows
// exactly the archive's image (its layers, configuration, Linux, amd64) confirms it, and the
// reference it gives is Docker's own ID from that answer: the configuration's digest unless the
// status names containerd's image store.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_common.hpp"
#include "images/image_identity.hpp"
#include "support/docker_archive.hpp"

namespace {

const qv::imageIdentity& identity() {
    static const qv::imageIdentity id = [] {
        const auto a = qvtest::makeDockerArchive();
        qv::StringReader in(a.bytes);
        auto read = qv::readImageIdentity(qv::Context::background(), in,
                                          {"amd64", "helper-linux-amd64.tar.gz", "",
                                           static_cast<std::int64_t>(a.bytes.size()), a.imageID});
        if (!read)
            qvfuzz::broken("the test archive has no identity");
        return *read;
    }();
    return id;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string answer(reinterpret_cast<const char*>(data), size);
    const qv::imageIdentity& id = identity();
    const auto ref = qv::confirmedImage(id, answer);
    if (!ref)
        return 0;
    // Read again independently: what confirmed must say exactly this.
    std::size_t start = answer.find_first_not_of(" \t\n\r\v\f");
    const std::size_t nl = answer.find('\n', start);
    if (nl == std::string::npos)
        qvfuzz::broken("confirmed without a second line");
    const auto status = nlohmann::json::parse(answer.substr(start, nl - start), nullptr, false);
    const auto image = nlohmann::json::parse(answer.substr(nl + 1), nullptr, false);
    if (status.is_discarded() || image.is_discarded() || !image.is_object())
        qvfuzz::broken("confirmed by something that is not JSON");
    if (image.value("Os", "") != "linux" || image.value("Architecture", "") != "amd64")
        qvfuzz::broken("confirmed another platform");
    if (!image.contains("RootFS") || !image["RootFS"].is_object() ||
        image["RootFS"].value("Layers", nlohmann::json()) != nlohmann::json(id.layers))
        qvfuzz::broken("confirmed other layers");
    if (*ref != image.value("Id", ""))
        qvfuzz::broken("the reference is not the answer's ID");
    if (*ref != id.id && status.dump().find("io.containerd.snapshotter") == std::string::npos)
        qvfuzz::broken("another ID confirmed on the classic store");
    return 0;
}
