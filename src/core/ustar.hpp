// Reading USTAR headers: the fields, the numbers (octal or base-256) and the checksum, for the
// installation archive and for the image archives Docker loads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

constexpr std::size_t kTarBlock = 512;
using tarBlock = std::array<unsigned char, kTarBlock>;

// A NUL-terminated (or full-length) text field of a header.
std::string_view tarField(const tarBlock& b, std::size_t off, std::size_t len);
// Whether every byte of the block is zero (the end marker's blocks).
bool tarZeroBlock(const tarBlock& b);
// Octal (with blank or NUL padding) or the base-256 form for large values.
std::optional<std::uint64_t> tarNumber(const tarBlock& b, std::size_t off, std::size_t len);
// Whether the stored checksum matches the header, summed unsigned or signed.
bool tarChecksumValid(const tarBlock& b);
// The entry's name, with the POSIX prefix field where the header has one.
std::string tarEntryName(const tarBlock& b);
// The entry's data size; none when the field is not a number.
inline std::optional<std::uint64_t> tarEntrySize(const tarBlock& b) {
    return tarNumber(b, 124, 12);
}
// The data's size rounded up to whole blocks.
inline std::uint64_t tarPadded(std::uint64_t size) {
    return (size + kTarBlock - 1) / kTarBlock * kTarBlock;
}

}  // namespace qv
