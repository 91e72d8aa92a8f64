// The three files written beside the helper package on the NAS: compose file, environment file
// and connection file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/progress.hpp"
#include "install/install_plan.hpp"
#include "install/survey.hpp"

namespace qv {

inline constexpr std::string_view kBuildImageTag = "quorvia-helper:0.8.8-installer2";
inline constexpr std::string_view kRenderDevice = "/dev/dri/renderD128";

// A JSON string literal that is safe inside HTML: <, >, & and U+2028/U+2029 escaped, bytes that
// are not valid UTF-8 written as \ufffd.
std::string jsonString(std::string_view value);

// A compose value: the JSON literal with every "$" doubled so Compose does not interpolate it.
std::string composeQuote(std::string_view value);

// The series folders as container paths below /media, as a compact JSON array.
std::string seriesRoots(const installPlan& plan);

// The compose file in its build form ("build: ." and the fixed image tag).
std::string composeFile(const installPlan& plan, const surveyFindings& found);

std::string helperEnvFile(const installPlan& plan);

// The pairing record as two-space indented JSON with a final line feed; RenderDevice is left out.
std::string connectionFile(const pairing& record);

}  // namespace qv
