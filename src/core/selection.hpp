// The user's choice of media folders, helper port and automatic analysis (body of /api/install).
#pragma once

#include <string>
#include <vector>



namespace qv {

struct selection {
    std::string Movies;
    std::string Series;
    int Port = 0;
    bool Automatic = false;
    std::vector<std::string> MovieFolders;
    std::vector<std::string> SeriesFolders;
};

}  // namespace qv
