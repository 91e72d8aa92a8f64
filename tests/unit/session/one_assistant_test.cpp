// One assistant per user: a later start for the same folder is handed to the first, which is
// asked to show its page; another folder is another assistant; the name goes with the holder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "session/one_assistant.hpp"

namespace {

using role = qv::oneAssistant::role;

std::string folder(const char* which) {
    return "/tmp/qv-one-assistant-" + std::to_string(::getpid()) + "/" + which;
}

TEST(OneAssistant, ALaterStartIsHandedToTheFirstOnceItCanShowItsPage) {
    role first = role::alone;
    auto held = qv::oneAssistant::claim(folder("a"), first);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(first, role::first);

    // Before the first can show its page, a later start runs on its own.
    role early = role::first;
    EXPECT_EQ(qv::oneAssistant::claim(folder("a"), early), nullptr);
    EXPECT_EQ(early, role::alone);

    std::atomic<int> shown{0};
    held->onShow([&] {
        ++shown;
        return true;
    });
    role later = role::first;
    EXPECT_EQ(qv::oneAssistant::claim(folder("a"), later), nullptr);
    EXPECT_EQ(later, role::handedOver);
    EXPECT_EQ(shown.load(), 1);

    // A page that cannot be shown is no hand-over: the later start runs on its own.
    held->onShow([] { return false; });
    EXPECT_EQ(qv::oneAssistant::claim(folder("a"), later), nullptr);
    EXPECT_EQ(later, role::alone);

    // Another folder (another home) is another user's assistant.
    role other = role::alone;
    auto second = qv::oneAssistant::claim(folder("b"), other);
    EXPECT_NE(second, nullptr);
    EXPECT_EQ(other, role::first);
}

TEST(OneAssistant, TheNameGoesWithItsHolder) {
    role outcome = role::alone;
    auto held = qv::oneAssistant::claim(folder("c"), outcome);
    ASSERT_EQ(outcome, role::first);
    held.reset();
    auto again = qv::oneAssistant::claim(folder("c"), outcome);
    EXPECT_NE(again, nullptr);
    EXPECT_EQ(outcome, role::first);
}

}  // namespace
