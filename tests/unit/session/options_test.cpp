// Command line, listen address and configuration directory.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <map>

#include "session/config_dir.hpp"
#include "session/options.hpp"

namespace {

// Runs tables of arguments, addresses and environments through the start-up functions.
// parseOptions yields either options or an exit status with a text, and loopbackListenPort a port
// or nothing. The configuration functions take the environment as a function, so the tests never
// alter the real one.
TEST(Options, ParsesTheUsualForms) {
    struct {
        std::vector<std::string> args;
        bool noOpen;
        std::string listen;
    } cases[] = {
        {{}, false, "127.0.0.1:0"},
        {{"-no-open"}, true, "127.0.0.1:0"},
        {{"--no-open"}, true, "127.0.0.1:0"},
        {{"-no-open=false"}, false, "127.0.0.1:0"},
        {{"-no-open=T"}, true, "127.0.0.1:0"},
        {{"-listen", "127.0.0.1:8080"}, false, "127.0.0.1:8080"},
        {{"--listen=127.0.0.1:9"}, false, "127.0.0.1:9"},
        {{"-listen", "-no-open"}, false, "-no-open"},  // a text value is taken as it comes
        {{"-no-open", "extra", "-listen", "x"}, true, "127.0.0.1:0"},  // stops at a non-option
        {{"--", "-listen", "x"}, false, "127.0.0.1:0"},
        {{"-listen=a", "-listen=b"}, false, "b"},
    };
    for (auto& c : cases) {
        auto p = qv::parseOptions("prog", c.args);
        // This has to stop the test, because opts is dereferenced below.
        ASSERT_TRUE(p.opts) << c.args.size();
        EXPECT_EQ(p.opts->noOpen, c.noOpen);
        EXPECT_EQ(p.opts->listen, c.listen);
    }
}

TEST(Options, MalformedAndHelp) {
    // Compared byte for byte, and also the tail of each error text below, so a changed space or
    // tab breaks every row.
    const std::string usage =
        "Usage of prog:\n"
        "  -listen string\n"
        "    \tLokale Testadresse (nur Loopback) (default \"127.0.0.1:0\")\n"
        "  -no-open\n"
        "    \tAssistent ohne Browserstart ausführen\n";
    EXPECT_EQ(qv::usageText("prog"), usage);
    struct {
        std::vector<std::string> args;
        // Help and malformed input both leave opts empty; only the status tells them apart, 0 for
        // help and 2 for an error.
        int status;
        std::string text;
    } cases[] = {
        {{"-h"}, 0, usage},
        {{"--help"}, 0, usage},
        {{"-help=1"}, 0, usage},
        {{"-x"}, 2, "flag provided but not defined: -x\n" + usage},
        {{"-listen"}, 2, "flag needs an argument: -listen\n" + usage},
        {{"-no-open=maybe"},
         2,
         "invalid boolean value \"maybe\" for -no-open: parse error\n" + usage},
        {{"---no-open"}, 2, "bad flag syntax: ---no-open\n" + usage},
        {{"-=x"}, 2, "bad flag syntax: -=x\n" + usage},
    };
    for (auto& c : cases) {
        auto p = qv::parseOptions("prog", c.args);
        EXPECT_FALSE(p.opts) << c.args[0];
        EXPECT_EQ(p.exitStatus, c.status) << c.args[0];
        EXPECT_EQ(p.errorText, c.text) << c.args[0];
    }
}

TEST(Options, OnlyTheIPv4LoopbackAddressIsListenedOn) {
    struct {
        const char* address;
        std::optional<std::uint16_t> port;
    } cases[] = {
        {"127.0.0.1:0", 0},     {"127.0.0.1:8080", 8080},
        {"127.0.0.1:", 0},      {"[127.0.0.1]:80", 80},
        {"127.0.0.1", {}},      {"localhost:80", {}},
        {"0.0.0.0:80", {}},     {"[::1]:80", {}},
        {"::1:80", {}},         {":80", {}},
        {"127.0.0.1:http", {}}, {"127.0.0.1:65536", {}},
        {"127.0.0.1:-1", {}},   {"192.168.1.2:80", {}},
        {"127.0.0.1:80:1", {}},
    };
    for (auto c : cases)
        EXPECT_EQ(qv::loopbackListenPort(c.address), c.port) << c.address;
}

// Without $HOME the user database names the home folder: the assistant must not end without a
// word because a desktop started it without one.
TEST(ConfigDir, XdgThenHomeThenTheUserDatabase) {
    auto env = [](std::map<std::string, std::string> vars) {
        return [vars](const char* name) {
            auto it = vars.find(name);
            return it == vars.end() ? std::string() : it->second;
        };
    };
    EXPECT_EQ(*qv::userConfigDir(env({{"XDG_CONFIG_HOME", "/x/cfg"}, {"HOME", "/home/u"}})),
              "/x/cfg");
    EXPECT_EQ(*qv::userConfigDir(env({{"HOME", "/home/u"}})), "/home/u/.config");
    // The expected folder is read from the same database for whoever runs the test, so no account
    // name is fixed here.
    const passwd* user = ::getpwuid(::getuid());
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(*qv::userConfigDir(env({})), std::string(user->pw_dir) + "/.config");
    EXPECT_EQ(*qv::userHomeDir(env({})), user->pw_dir);
    // A relative XDG_CONFIG_HOME is an error and does not fall back to the home folder, which the
    // database could have named.
    EXPECT_FALSE(qv::userConfigDir(env({{"XDG_CONFIG_HOME", "rel/cfg"}})));
    // Both spellings must give one path: the doubled and the trailing slash in the second are
    // folded away.
    EXPECT_EQ(qv::knownHostsPath("/home/u/.config"), "/home/u/.config/Quorvia Helper/known_hosts");
    EXPECT_EQ(qv::knownHostsPath("/home/u//.config/"),
              "/home/u/.config/Quorvia Helper/known_hosts");
}

}  // namespace
