// The helper's readiness answer as the probe inside the container prints it: only a JSON object
// with ready true and the expected version counts as ready.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/settings.hpp"
#include "fuzz/fuzz_common.hpp"
#include "install/readiness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view output(reinterpret_cast<const char*>(data), size);
    if (!qv::probeSaysReady(output))
        return 0;
    // Read independently: once the white space around it is gone (as the C locale's isspace
    // counts it), some member named ready (any letter case) holds true and some member named
    // version holds the helper's version.
    constexpr std::string_view space = " \t\n\v\f\r";
    const auto first = output.find_first_not_of(space);
    const std::string_view text =
        first == std::string_view::npos
            ? std::string_view()
            : output.substr(first, output.find_last_not_of(space) - first + 1);
    const auto doc = nlohmann::json::parse(text, nullptr, false);
    bool ready = false, version = false;
    if (doc.is_object()) {
        for (const auto& [k, v] : doc.items()) {
            std::string key = k;
            for (char& c : key)
                c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
            ready = ready || (key == "ready" && v == true);
            version = version || (key == "version" && v == qv::settings::helperVersion);
        }
    }
    if (!ready || !version)
        qvfuzz::broken("ready without ready true and the expected version");
    return 0;
}
