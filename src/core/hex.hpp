// Hexadecimal digits and SHA-256 digests in the form used everywhere (64 lowercase hex chars).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qv {

std::string toHex(std::span<const unsigned char> bytes);
inline std::string toHex(std::string_view bytes) {
    return toHex(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

// Value of one hexadecimal digit (either letter case), -1 for any other character.
int hexValue(char c);

// SHA-256 of the bytes as 64 lowercase hexadecimal characters.
std::string sha256Hex(std::string_view bytes);

}  // namespace qv
