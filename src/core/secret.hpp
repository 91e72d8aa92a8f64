// Secrets (NAS password, tokens, access keys) and the secure random generator that makes them.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// Holds secret bytes and wipes them when cleared, moved from or destroyed. It deliberately has
// no stream output operator, so a secret cannot be logged by accident.
class Secret {
  public:
    Secret() = default;
    explicit Secret(std::string value) : value_(std::move(value)) {}
    Secret(const Secret& other) : value_(other.value_) {}
    Secret& operator=(const Secret& other);
    Secret(Secret&& other) noexcept;
    Secret& operator=(Secret&& other) noexcept;
    ~Secret() { clear(); }

    // Overwrites the bytes, then empties the value.
    void clear();
    std::string_view view() const { return value_; }
    bool empty() const { return value_.empty(); }
    std::size_t size() const { return value_.size(); }

  private:
    std::string value_;
};

// Constant-time comparison for texts of equal length; texts of different lengths are unequal at
// once.
bool constantTimeEqual(std::string_view a, std::string_view b);

// 32 bytes from the system's secure random source as 64 lowercase hexadecimal characters. The
// process stops if the source fails: nothing may run with a predictable secret.
std::string randomSecret();

// HMAC-SHA256 of the message keyed with the key, as 64 lowercase hexadecimal characters.
std::string hmacSha256Hex(std::string_view key, std::string_view message);

// The value the page sends as its bearer token: derived from the session token, so that the
// token itself never leaves the page (whoever sees a request cannot answer the page's challenge).
inline constexpr std::string_view kBearerLabel = "quorvia-bearer";
inline std::string bearerFor(std::string_view sessionToken) {
    return hmacSha256Hex(sessionToken, kBearerLabel);
}

// Overwrites a string's bytes before it is dropped.
void wipe(std::string& s);

// Wipes a local string that held a secret on every way out of its scope.
class wipeOnExit {
  public:
    explicit wipeOnExit(std::string& s) : s_(s) {}
    wipeOnExit(const wipeOnExit&) = delete;
    wipeOnExit& operator=(const wipeOnExit&) = delete;
    ~wipeOnExit() { wipe(s_); }

  private:
    std::string& s_;
};

}  // namespace qv
