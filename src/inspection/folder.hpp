// One listed NAS directory.
#pragma once

#include <string>

namespace qv {

struct folder {
    std::string path;
    std::string name;
    bool operator==(const folder&) const = default;
};

}  // namespace qv
