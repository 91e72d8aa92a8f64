// Base64 decoding by hand (strict rules of its own), encoding by OpenSSL.
#include "core/base64.hpp"

#include <openssl/evp.h>

namespace qv {

// Turns Base64 text into bytes and back. Decoding feeds each symbol's six bits into a small
// accumulator, emits a byte as soon as eight are held and then checks the padding by hand;
// encoding hands the whole buffer to OpenSSL. The two directions share no state.
std::optional<std::string> decodeBase64(std::string_view in) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z')
            return c - 'A';
        if (c >= 'a' && c <= 'z')
            return c - 'a' + 26;
        if (c >= '0' && c <= '9')
            return c - '0' + 52;
        if (c == '+')
            return 62;
        if (c == '/')
            return 63;
        return -1;
    };
    auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    std::string out;
    unsigned bits = 0;
    int held = 0;  // bits waiting in `bits`
    int state = 0;
    std::size_t i = 0;
    for (; i < in.size(); ++i) {
        const char c = in[i];
        if (space(c))
            continue;
        if (c == '=')
            break;
        const int v = value(c);
        if (v < 0)
            return std::nullopt;
        bits = (bits << 6) | static_cast<unsigned>(v);
        held += 6;
        if (held >= 8) {
            held -= 8;
            out += static_cast<char>((bits >> held) & 0xFF);
        }
        // Drops the bits already emitted, so what remains at the end is exactly the leftover
        // tested for zero. For "QQ==", each Q is 16: twelve bits are held, 0x41 goes out and four
        // zero bits stay.
        bits &= (1u << held) - 1;
        state = (state + 1) % 4;
    }
    if (i == in.size())
        return state == 0 ? std::optional<std::string>(std::move(out)) : std::nullopt;
    // At a pad character: one is allowed after three symbols, two after two.
    if (state < 2)
        return std::nullopt;
    ++i;
    if (state == 2) {
        while (i < in.size() && space(in[i]))
            ++i;
        if (i == in.size() || in[i] != '=')
            return std::nullopt;
        ++i;
    }
    for (; i < in.size(); ++i) {
        if (!space(in[i]))
            return std::nullopt;
    }
    // "QR==" fails here: R is 17, which leaves the bits 0001.
    if (bits != 0)
        return std::nullopt;
    return out;
}

std::string encodeBase64(std::span<const unsigned char> bytes) {
    // Four characters per started group of three, plus one for the NUL that EVP_EncodeBlock
    // appends; 4 bytes need 9, and the resize cuts that to 8.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                  static_cast<int>(bytes.size()));
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return out;
}

}  // namespace qv
