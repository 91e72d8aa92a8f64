// No copy of the NAS password stays behind in freed memory once the sign-in body is decoded.
// This program replaces the global operator new and delete: while a decode is watched, every
// block freed is searched for the password before it goes back to the allocator.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "session/json_io.hpp"

namespace {

std::atomic<bool> watching{false};
std::string_view needle;
std::atomic<int> blocksWithPassword{0};

void inspect(void* p) noexcept {
    if (!p || !watching.load(std::memory_order_relaxed) || needle.empty())
        return;
    const std::size_t size = ::malloc_usable_size(p);
    if (::memmem(p, size, needle.data(), needle.size()))
        ++blocksWithPassword;
}

void* allocate(std::size_t n) {
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}

// The number of freed blocks that held the password while `run` ran. Only its first eight bytes
// are searched for: a buffer that grew while the password was read leaves its beginning behind.
template <class Run>
int freedBlocksWithPassword(std::string_view password, Run run) {
    needle = password.substr(0, 8);
    blocksWithPassword = 0;
    watching = true;
    run();
    watching = false;
    return blocksWithPassword;
}

}  // namespace

void* operator new(std::size_t n) {
    return allocate(n);
}
void* operator new[](std::size_t n) {
    return allocate(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    return std::malloc(n ? n : 1);
}
void operator delete(void* p) noexcept {
    inspect(p);
    std::free(p);
}
void operator delete[](void* p) noexcept {
    inspect(p);
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    inspect(p);
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    inspect(p);
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    inspect(p);
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    inspect(p);
    std::free(p);
}

namespace {

// The hook finds a password that is freed without being wiped.
TEST(PasswordResidue, HookSeesAPasswordFreedUnwiped) {
    const std::string password = "Kq9-unwiped-7f3xZ-0123456789abcdef";
    EXPECT_GE(freedBlocksWithPassword(password,
                                      [&] {
                                          std::string copy = password;
                                          copy += " and more text";
                                      }),
              1);
}

TEST(PasswordResidue, DecodingTheSignInLeavesNoPasswordInFreedMemory) {
    const std::string passwords[] = {
        "Kq9!w7fZ",                                               // short: kept inside a string
        "Kq9!w7fZ-lange-Passphrase-des-Administrators-2026-xyz",  // grows the parser's buffers
    };
    struct {
        const char* name;
        const char* before;  // the body up to the password
        const char* after;   // the body after it
    } bodies[] = {
        {"well-formed", R"({"host":"nas.local","port":22,"user":"admin","password":")", R"("})"},
        {"password first", R"({"password":")", R"(","host":"nas.local","user":"admin"})"},
        {"trailing comma", R"({"host":"nas.local","password":")", R"(",})"},
        {"no closing brace", R"({"host":"nas.local","password":")", R"(")"},
        {"unterminated password", R"({"host":"nas.local","password":")", ""},
        {"control character in it", R"({"password":")", "\x01\"}"},
        {"bad escape in it", R"({"password":")", R"(\q"})"},
        {"wrong type after it", R"({"password":")", R"(","port":"zweiundzwanzig"})"},
        {"unknown member after it", R"({"password":")", R"(","extra":1})"},
        {"text after the value", R"({"password":")", R"("} trailing)"},
        {"not an object", R"([")", R"("])"},
    };
    for (const auto& password : passwords) {
        for (const auto& b : bodies) {
            qv::httpRequest r;
            r.method = "POST";
            r.target = "/api/connect";
            r.body = std::string(b.before) + password + b.after;
            bool decoded = false;
            const int found = freedBlocksWithPassword(password, [&] {
                qv::connectionInput in;
                decoded = qv::decode(r, in).has_value() && in.Password.view() == password;
            });
            EXPECT_EQ(found, 0) << b.name << ", password of " << password.size() << " bytes";
            if (std::string_view(b.name) == "well-formed" ||
                std::string_view(b.name) == "password first" ||
                std::string_view(b.name) == "text after the value") {
                EXPECT_TRUE(decoded) << b.name;
            }
        }
    }
}

}  // namespace
