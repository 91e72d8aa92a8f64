// Errors along their chain of causes, secrets, quoting and hex.
#include <gtest/gtest.h>

#include <set>

#include "core/error.hpp"
#include "core/hex.hpp"
#include "core/secret.hpp"
#include "core/shell.hpp"

using qv::Error;
using qv::ErrorKind;

// Each wrap puts a new message in front and keeps the cause. message() gives the outermost text,
// while is(), systemError(), trust() and exitStatus() search down the chain, so 113 is still found
// beneath two wraps.
TEST(Error, KindsAreSeenThroughWrapping) {
    Error inner = Error::system(113, "connect: no route to host");
    Error outer = inner.wrap("outer").wrap("outermost");
    EXPECT_EQ(outer.message(), "outermost");
    EXPECT_TRUE(outer.is(ErrorKind::System));
    EXPECT_EQ(outer.systemError(), 113);
    EXPECT_FALSE(outer.is(ErrorKind::DeadlineExpired));
    Error trust = Error::hostKeyTrust("SHA256:abc", true).wrap("x");
    ASSERT_NE(trust.trust(), nullptr);
    EXPECT_TRUE(trust.trust()->changed);
    // An error without a host key cause gives a null pointer, so callers must check trust() before
    // reading it.
    EXPECT_EQ(Error("plain").trust(), nullptr);
    EXPECT_EQ(Error::exitStatus(32, "exit").wrap("w").exitStatus(), 32);
}

TEST(Secret, RandomSecretIs64LowercaseHexAndFresh) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        std::string s = qv::randomSecret();
        ASSERT_EQ(s.size(), 64u);
        EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos);
        seen.insert(s);
    }
    // A set drops duplicates, so 50 entries mean that no secret came twice. With 64 hex digits, or
    // 256 bits, a chance repeat is out of the question.
    EXPECT_EQ(seen.size(), 50u);
}

TEST(Secret, ClearWipesAndMoveEmptiesTheSource) {
    qv::Secret a(std::string("pa'ss $word"));
    qv::Secret b(std::move(a));
    // Reading the moved-from object is deliberate: the move must leave no copy of the secret in
    // the source.
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(b.view(), "pa'ss $word");
    b.clear();
    EXPECT_TRUE(b.empty());
}

TEST(Secret, ConstantTimeEqual) {
    struct Case {
        const char *a, *b;
        bool equal;
    } cases[] = {
        {"abc", "abc", true},
        {"abc", "abd", false},  // last character differs
        {"abc", "ab", false},   // length differs
        {"", "", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qv::constantTimeEqual(c.a, c.b), c.equal) << c.a << c.b;
}

// Inside single quotes the shell takes everything literally except the single quote itself. That
// one closes the quoting, stands in double quotes and reopens it: it's becomes 'it', then "'",
// then 's'. An empty argument becomes '' so that it still counts as an argument.
TEST(Shell, QuotingRule) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "'plain'"},
        {"", "''"},
        {"it's", "'it'\"'\"'s'"},
        {"a b $HOME `x` \"q\"", "'a b $HOME `x` \"q\"'"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qv::shellQuote(c.in), c.out);
    EXPECT_EQ(qv::commandArgs({"a b", "it's"}), "'a b' 'it'\"'\"'s'");
    // No arguments give an empty string, not a quoted empty argument.
    EXPECT_EQ(qv::commandArgs({}), "");
}

TEST(Hex, Sha256OfKnownInput) {
    EXPECT_EQ(qv::sha256Hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}
