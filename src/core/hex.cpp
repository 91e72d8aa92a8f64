// Hex encoding and one-shot SHA-256.
#include "core/hex.hpp"

#include <openssl/sha.h>

namespace qv {

// Turns bytes into lowercase hex text and reads single digits back; sha256Hex hashes its input in
// one call and passes the binary digest through toHex.
std::string toHex(std::span<const unsigned char> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        // The high half goes first, so the byte 0x2f becomes "2" and then "f".
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0f]);
    }
    return out;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string sha256Hex(std::string_view bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    return toHex(std::span<const unsigned char>(digest, sizeof digest));
}

}  // namespace qv
