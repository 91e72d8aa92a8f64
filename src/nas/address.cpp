// The home address of a lookup, and name resolution that a cancelled caller can leave.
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

// Turns a host name into addresses and picks the one to dial. An address literal is answered at
// once, even when the context has ended; a name goes to a detached thread that shares one lookup
// record with the waiting caller. Whichever comes first, the answer or the context's end, wakes
// the caller.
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

// Held by shared_ptr from the caller, the thread and the callback, so the last of them frees it. m
// guards the other fields.
struct lookup {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    bool abandoned = false;
    std::vector<netAddress> answers;
};

}  // namespace

Result<std::vector<netAddress>> resolveHost(const Context& ctx, const std::string& host) {
    if (auto literal = parseAddress(host))
        return std::vector<netAddress>{*literal};
    if (ctx.done())
        return fail(kNotFoundText);

    // getaddrinfo cannot be interrupted: it runs on its own thread, which a caller whose context
    // ends simply stops waiting for.
    auto st = std::make_shared<lookup>();
    // Both captures are copies because the thread may outlive this call and the caller's host
    // string.
    std::thread([st, host] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        // Without a socket type, getaddrinfo would list each address once per type.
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
        // Locked only after the lookup, so a cancelled caller never waits for getaddrinfo here.
        std::lock_guard lock(st->m);
        st->answers = std::move(found);
        st->done = true;
        st->cv.notify_all();
    }).detach();

    DoneRegistration reg = ctx.onDone([st] {
        std::lock_guard lock(st->m);
        st->abandoned = true;
        st->cv.notify_all();
    });
    std::unique_lock lock(st->m);
    st->cv.wait(lock, [&] { return st->done || st->abandoned; });
    // A finished lookup counts even if the context ended too; a failed one leaves answers empty.
    if (!st->done || st->answers.empty())
        return fail(kNotFoundText);
    return st->answers;
}

}  // namespace qv
