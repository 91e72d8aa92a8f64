// The NAS makes and their keys.
#include "core/platform.hpp"

#include <array>

namespace qv {

namespace {

// Maps makes to keys and share layouts; parsePlatform searches this list by way of platformName,
// so each key is spelled once, and a make left out of the list is not recognised.
constexpr std::array kPlatforms = {nasPlatform::ugreen, nasPlatform::synology, nasPlatform::qnap};

}  // namespace

std::optional<nasPlatform> parsePlatform(std::string_view key) {
    for (nasPlatform p : kPlatforms) {
        if (platformName(p) == key)
            return p;
    }
    return std::nullopt;
}

std::string_view platformName(nasPlatform platform) {
    // Without a default label the compiler can warn about a make that has no case.
    switch (platform) {
        case nasPlatform::ugreen:
            return "ugreen";
        case nasPlatform::synology:
            return "synology";
        case nasPlatform::qnap:
            return "qnap";
    }
    return {};
}

shareLayout shareLayoutOf(nasPlatform platform) {
    switch (platform) {
        case nasPlatform::qnap:
            return shareLayout::shareFolder;
        case nasPlatform::ugreen:
        case nasPlatform::synology:
            return shareLayout::volumes;
    }
    return shareLayout::volumes;
}

}  // namespace qv
