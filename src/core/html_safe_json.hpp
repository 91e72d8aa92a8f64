// JSON text that may stand inside an HTML page or script: the API's answers and the files that
// the helper's page reads.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// The JSON text with <, >, & and U+2028/U+2029 written as \u escapes. These characters stand
// only inside string literals, so the value the text means stays the same.
std::string htmlSafeJson(std::string_view json);

}  // namespace qv
