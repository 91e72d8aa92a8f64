// Validating the user's selection of media folders and helper port.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/media_selection.hpp"

namespace qv {

// The normal form: a single movies/series value falls back into an empty list, and
// movies/series then hold the first element of their lists.
selection normalise(selection sel);

// All chosen folders, movies first.
std::vector<std::string> folders(const selection& sel);

[[nodiscard]] Status validateSelection(std::string_view platform, const selection& sel);

}  // namespace qv
