// The user's choice of media folders, helper port and automatic analysis (body of /api/install).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qv {

struct selection {
    std::string Movies;
    std::string Series;
    std::int64_t Port = 0;  // as sent; validation refuses anything outside the port range
    bool Automatic = false;
    std::vector<std::string> MovieFolders;
    std::vector<std::string> SeriesFolders;
};

}  // namespace qv
