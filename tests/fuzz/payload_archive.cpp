// The helper payload reader and archiveWithConfiguration: any payload is either refused with one
// of the payload texts or becomes a gzip tar stream that holds the payload's entries, each with
// a name that stays inside the install root, followed by the three generated files. That GNU tar
// and BusyBox tar list an accepted payload's archive alike is checked over this corpus by the
// unit test PayloadCorpus (exec in the loop would be too slow).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/payload_input.hpp"
#include "install/archive.hpp"

namespace {

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string payload =
        qvfuzz::payloadFromInput(std::string_view(reinterpret_cast<const char*>(data), size));
    static const qv::imageRecord image{"amd64", "helper-linux-amd64.tar.gz", std::string(64, 'c'),
                                       1, "sha256:" + std::string(64, 'd')};
    const bool withImage = size > 1 && (data[1] & 1) != 0;
    auto archive = qv::archiveWithConfiguration(payload, qvfuzz::fuzzPlan(), qvfuzz::fuzzFindings(),
                                                withImage ? &image : nullptr);
    if (!archive) {
        const std::string& m = archive.error().message();
        if (m != qv::kBadPayloadMessage && m != "Das Helper-Paket konnte nicht gelesen werden.")
            broken("unknown refusal text");
        return 0;
    }
    bool ok = false;
    const std::string tar = qvfuzz::gunzipped(*archive, ok);
    std::vector<std::string> names;
    if (!ok || !qvfuzz::tarNames(tar, names) || names.size() < 3)
        broken("archive is no well-formed tar stream");
    const std::size_t n = names.size();
    if (names[n - 3] != "docker-compose.yaml" || names[n - 2] != "helper.env" ||
        names[n - 1] != "Quorvia-Verbindung.json") {
        broken("generated files missing at the end");
    }
    for (std::size_t i = 0; i + 3 < n; ++i) {
        if (!qv::acceptablePayloadName(names[i]))
            broken("entry name that leaves the install root");
    }
    return 0;
}
