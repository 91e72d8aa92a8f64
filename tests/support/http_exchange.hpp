// Test helper: loopback ports and one raw HTTP/1.1 exchange with the assistant's server.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace testhttp {

// The Authorization header for a session token as the page sends it: "Bearer " and the lowercase
// hex HMAC-SHA256 of "quorvia-bearer" keyed with the token (the token itself never goes out).
inline std::string bearerHeader(std::string_view token) {
    static constexpr std::string_view label = "quorvia-bearer";
    unsigned char mac[32];
    unsigned int length = 0;
    HMAC(EVP_sha256(), token.empty() ? "" : token.data(), static_cast<int>(token.size()),
         reinterpret_cast<const unsigned char*>(label.data()), label.size(), mac, &length);
    static constexpr char digits[] = "0123456789abcdef";
    std::string out = "Bearer ";
    for (unsigned int i = 0; i < length; ++i) {
        out += digits[mac[i] >> 4];
        out += digits[mac[i] & 15];
    }
    return out;
}

// A loopback port that was free a moment ago (the kernel's choice).
inline std::uint16_t freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// A connected socket to 127.0.0.1:port, or -1.
inline int connectTo(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The header line, with its line end, that authenticates an API request in the session of token.
inline std::string authorization(std::string_view token) {
    return "Authorization: " + bearerHeader(token) + "\r\n";
}

// One API request as the page sends it: the session's bearer value and, for a POST, the
// assistant's own origin and a JSON body; the server closes the connection after answering.
inline std::string apiRequest(const std::string& host, std::string_view token,
                              const std::string& method, const std::string& path,
                              const std::string& body) {
    std::string req =
        method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + authorization(token);
    if (method == "POST")
        req += "Origin: http://" + host + "\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n";
    return req + "Connection: close\r\n\r\n" + body;
}

// Sends the request bytes and reads until the server closes the connection.
inline std::string exchange(std::uint16_t port, const std::string& request) {
    const int fd = connectTo(port);
    if (fd < 0)
        return {};
    std::string raw;
    if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
        char buf[65536];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0)
            raw.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return raw;
}

}  // namespace testhttp
