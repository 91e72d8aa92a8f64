// USTAR header fields, as the POSIX format and GNU tar write them.
#include "core/ustar.hpp"

#include <cstring>

namespace qv {

// The view points into b and must not outlive it; off + len has to stay within the block.
std::string_view tarField(const tarBlock& b, std::size_t off, std::size_t len) {
    const char* p = reinterpret_cast<const char*>(b.data()) + off;
    std::size_t n = 0;
    while (n < len && p[n] != '\0')
        ++n;
    return {p, n};
}

bool tarZeroBlock(const tarBlock& b) {
    for (unsigned char c : b)
        if (c != 0)
            return false;
    return true;
}

std::optional<std::uint64_t> tarNumber(const tarBlock& b, std::size_t off, std::size_t len) {
    // A set top bit marks the base-256 form; the other seven bits are the number's highest.
    if (b[off] & 0x80) {
        std::uint64_t v = b[off] & 0x7F;
        for (std::size_t i = 1; i < len; ++i) {
            // Stopping once v reaches 2^55 keeps the shifted result below 2^63, so it also fits a
            // signed 64-bit integer.
            if (v >> 55)
                return std::nullopt;
            v = (v << 8) | b[off + i];
        }
        return v;
    }
    std::uint64_t v = 0;
    std::size_t i = 0;
    while (i < len && (b[off + i] == ' ' || b[off + i] == 0))
        ++i;
    bool digits = false;
    for (; i < len && b[off + i] >= '0' && b[off + i] <= '7'; ++i) {
        if (v >> 60)
            return std::nullopt;
        v = v * 8 + (b[off + i] - '0');
        digits = true;
    }
    // Only padding may follow the digits: "644 " is a number, "64x" is none.
    for (; i < len; ++i)
        if (b[off + i] != ' ' && b[off + i] != 0)
            return std::nullopt;
    // A field of nothing but padding counts as zero, not as an error.
    if (!digits)
        return 0;
    return v;
}

bool tarChecksumValid(const tarBlock& b) {
    auto stored = tarNumber(b, 148, 8);
    if (!stored)
        return false;
    std::uint64_t unsignedSum = 0;
    std::int64_t signedSum = 0;
    for (std::size_t i = 0; i < kTarBlock; ++i) {
        // The sum takes the checksum field's own eight bytes as spaces, since its value cannot be
        // part of itself. A byte such as 0xE9 adds 233 to one sum and -23 to the other.
        const unsigned char c = (i >= 148 && i < 156) ? ' ' : b[i];
        unsignedSum += c;
        signedSum += static_cast<signed char>(c);
    }
    return *stored == unsignedSum || static_cast<std::int64_t>(*stored) == signedSum;
}

std::string tarEntryName(const tarBlock& b) {
    std::string name(tarField(b, 0, 100));
    // Only the POSIX form has the prefix field; the old GNU form keeps other data there.
    if (std::memcmp(b.data() + 257, "ustar\0", 6) == 0) {
        std::string_view prefix = tarField(b, 345, 155);
        if (!prefix.empty())
            name = std::string(prefix) + "/" + name;
    }
    return name;
}

}  // namespace qv
