// Standard Base64 (RFC 4648 alphabet, with padding).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qv {

// Decodes strictly, the way OpenSSH reads keys and hashed host names: ASCII white space anywhere
// is ignored, padding is required, and the bits it leaves over must be zero. Nothing for any
// other input.
std::optional<std::string> decodeBase64(std::string_view in);

// Encodes with padding, without line breaks.
std::string encodeBase64(std::span<const unsigned char> bytes);
inline std::string encodeBase64(std::string_view bytes) {
    return encodeBase64(
        std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

}  // namespace qv
