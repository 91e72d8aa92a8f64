// Secret storage with wiping, constant-time comparison and the random secret generator.
#include "core/secret.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <cstdlib>

#include "core/hex.hpp"

namespace qv {

// Keeps secret bytes from lingering in memory. Secret clears itself through wipe, which overwrites
// the characters before emptying the string, and the two generators cleanse their binary buffers
// once toHex has made the text.
void wipe(std::string& s) {
    if (!s.empty())
        OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

Secret& Secret::operator=(const Secret& other) {
    if (this != &other) {
        // Wiped before the assignment, which could otherwise leave the tail of a longer old value
        // in the buffer or free that buffer with its contents intact.
        clear();
        value_ = other.value_;
    }
    return *this;
}

// Copies and then wipes the source, because moving a short string can leave its characters behind
// in the source object.
Secret::Secret(Secret&& other) noexcept : value_(other.value_) {
    other.clear();
}

Secret& Secret::operator=(Secret&& other) noexcept {
    if (this != &other) {
        clear();
        value_ = other.value_;
        other.clear();
    }
    return *this;
}

void Secret::clear() {
    wipe(value_);
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    // Differences collect over the full length with no early exit, so timing does not show where
    // the first mismatch lies.
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
    }
    return diff == 0;
}

std::string randomSecret() {
    std::array<unsigned char, 32> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        std::abort();
    std::string hex = toHex(bytes);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return hex;
}

std::string hmacSha256Hex(std::string_view key, std::string_view message) {
    std::array<unsigned char, 32> mac{};
    unsigned int length = 0;
    // An empty view may carry a null pointer, so HMAC is given a non-null one in that case.
    if (!HMAC(EVP_sha256(), key.empty() ? "" : key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac.data(),
              &length) ||
        length != mac.size())
        std::abort();  // nothing may go on with a check that cannot be made
    std::string hex = toHex(mac);
    OPENSSL_cleanse(mac.data(), mac.size());
    return hex;
}

}  // namespace qv
