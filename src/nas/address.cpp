// Address parsing, the home-network rule and name resolution that a cancelled caller can leave.
#include "nas/address.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace qv {

std::string netAddress::text() const {
    // The zeroed buffer makes the result an empty string when inet_ntop rejects the family.
    char buf[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(family, bytes.data(), buf, sizeof buf);
    return buf;
}

// Accepts only complete numeric forms. A host name, or an address with a port or brackets, gives
// nullopt. An IPv4 address fills just the first four bytes.
std::optional<netAddress> parseAddress(std::string_view text) {
    std::string s(text);
    netAddress a;
    if (::inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
        a.family = AF_INET;
        return a;
    }
    if (::inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
        a.family = AF_INET6;
        return a;
    }
    return std::nullopt;
}

bool isHomeAddress(const netAddress& a) {
    const auto& b = a.bytes;
    if (a.family == AF_INET6) {
        static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::memcmp(b.data(), mapped, sizeof mapped) == 0) {
            netAddress v4;
            v4.family = AF_INET;
            std::memcpy(v4.bytes.data(), b.data() + 12, 4);
            return isHomeAddress(v4);
        }
        if ((b[0] & 0xfe) == 0xfc)
            return true;  // fc00::/7
        if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80)
            return true;  // fe80::/10
        return false;
    }
    if (a.family != AF_INET)
        return false;
    if (b[0] == 10)
        return true;
    // The mask keeps the upper four bits, so the second byte may be 16 to 31: 172.20.x.x passes
    // (20 & 0xf0 is 16), 172.32.x.x does not.
    if (b[0] == 172 && (b[1] & 0xf0) == 16)
        return true;
    if (b[0] == 192 && b[1] == 168)
        return true;
    if (b[0] == 169 && b[1] == 254)
        return true;
    return false;
}

std::optional<netAddress> firstHomeAddress(const std::vector<netAddress>& answers) {
    for (const auto& a : answers) {
        if (isHomeAddress(a))
            return a;
    }
    return std::nullopt;
}

namespace {

constexpr const char* kNotFoundText =
    "NAS-Adresse nicht gefunden. Bitte die Adresse im Heimnetz prüfen.";

// Shared by the waiting caller and the detached lookup thread; m guards the other fields. Each
// side holds a shared_ptr, so the state outlives whichever side finishes first.
struct lookup {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    bool abandoned = false;
    std::vector<netAddress> answers;
};

}  // namespace

// Returns the addresses unfiltered; the home-network rule is applied separately through
// firstHomeAddress. A literal address is answered without a thread, even when the context has
// already ended.
Result<std::vector<netAddress>> resolveHost(const Context& ctx, const std::string& host) {
    if (auto literal = parseAddress(host))
        return std::vector<netAddress>{*literal};
    if (ctx.done())
        return fail(kNotFoundText);

    // getaddrinfo cannot be interrupted: it runs on its own thread, which a caller whose context
    // ends simply stops waiting for.
    auto st = std::make_shared<lookup>();
    // Captures copies of st and host, never references, because the caller may have returned while
    // getaddrinfo is still running.
    std::thread([st, host] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        // Fixing the socket type keeps getaddrinfo from listing the same address once per type.
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        std::vector<netAddress> found;
        if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0) {
            for (addrinfo* p = res; p; p = p->ai_next) {
                netAddress a;
                if (p->ai_family == AF_INET) {
                    a.family = AF_INET;
                    std::memcpy(a.bytes.data(),
                                &reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr, 4);
                } else if (p->ai_family == AF_INET6) {
                    a.family = AF_INET6;
                    std::memcpy(a.bytes.data(),
                                &reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr, 16);
                } else {
                    continue;
                }
                found.push_back(a);
            }
            ::freeaddrinfo(res);
        }
        std::lock_guard lock(st->m);
        st->answers = std::move(found);
        st->done = true;
        st->cv.notify_all();
    }).detach();

    // Registered before this function locks the mutex: the callback takes the same mutex and would
    // deadlock if it ran on this thread while the lock was held.
    DoneRegistration reg = ctx.onDone([st] {
        std::lock_guard lock(st->m);
        st->abandoned = true;
        st->cv.notify_all();
    });
    std::unique_lock lock(st->m);
    st->cv.wait(lock, [&] { return st->done || st->abandoned; });
    // Tests done rather than abandoned, so answers that arrived together with the cancellation are
    // still used. A failed lookup leaves the list empty and gives the same message as an abandoned
    // one.
    if (!st->done || st->answers.empty())
        return fail(kNotFoundText);
    return st->answers;
}

}  // namespace qv
