// The dial's rules without a NAS: request validation, the home-network address rule, the
// known-hosts file and line format, the trust decision and the keyboard-interactive answers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "nas/address.hpp"
#include "nas/dial.hpp"
#include "nas/known_hosts.hpp"

namespace {

using qv::connectionInput;

// Shared by the rows on platform, host, port, user and password: validation answers all of these
// with one and the same text, which is compared in full.
constexpr const char* kSignInFields = "Bitte NAS-Adresse, Benutzer und Passwort prüfen.";

// A request that passes as it stands. Each row starts from it and changes only what it is about,
// so a refusal can be traced to that change. The mode and the helper fields keep their defaults.
connectionInput valid() {
    connectionInput in;
    in.Platform = "ugreen";
    in.Host = "nas.local";
    in.Port = 22;
    in.User = "admin";
    in.Password = qv::Secret("secret");
    return in;
}

// The change is a plain function pointer, which works because the lambdas in the table capture
// nothing. A lambda with a capture would not convert.
struct validationCase {
    const char* name;
    void (*change)(connectionInput&);
    const char* message;  // nullptr: passes
};

// Limits are tested in pairs, the last value accepted and the first refused: 253 and 254
// characters for the host, 65535 and 65536 for the port, 128 and 129 bytes for the user, 1024 and
// 1025 for the password. An empty password passes, while an empty user or host does not. The
// password holding a NUL is built with an explicit length of 5, as it would otherwise end at the
// NUL.
const validationCase kValidation[] = {
    {"valid", [](connectionInput&) {}, nullptr},
    {"update mode",
     [](connectionInput& in) {
         // The smallest token that passes has 24 characters. The three refused update rows below
         // each differ from this one in a single point.
         in.Mode = "update";
         in.HelperPort = 9487;
         in.HelperToken = std::string(24, 't');
     },
     nullptr},
    {"unknown mode", [](connectionInput& in) { in.Mode = "install"; },
     "Ungültiger Einrichtungsmodus."},
    {"mode before sign-in fields",
     [](connectionInput& in) {
         // Two things are wrong here at once. The expected message is the one about the mode,
         // which fixes the order of the checks.
         in.Mode = "x";
         in.Host = "";
     },
     "Ungültiger Einrichtungsmodus."},
    {"update port too low",
     [](connectionInput& in) {
         in.Mode = "update";
         // One below 1024, with a token that would pass, so only the port can be the cause.
         in.HelperPort = 1023;
         in.HelperToken = std::string(24, 't');
     },
     "Bitte die gespeicherte Helper-Verbindung prüfen."},
    {"update token too short",
     [](connectionInput& in) {
         in.Mode = "update";
         in.HelperPort = 9487;
         // One character short of the 24 accepted above, with a port that would pass.
         in.HelperToken = std::string(23, 't');
     },
     "Bitte die gespeicherte Helper-Verbindung prüfen."},
    {"update token with newline",
     [](connectionInput& in) {
         in.Mode = "update";
         in.HelperPort = 9487;
         // The line break makes 25 characters, so the length is sufficient and the refusal must
         // come from the character itself.
         in.HelperToken = std::string(24, 't') + "\n";
     },
     "Bitte die gespeicherte Helper-Verbindung prüfen."},
    {"update rules ignored otherwise", [](connectionInput& in) { in.HelperPort = 1; }, nullptr},
    {"platform", [](connectionInput& in) { in.Platform = "Synology"; }, kSignInFields},
    {"platform qnap", [](connectionInput& in) { in.Platform = "qnap"; }, nullptr},
    {"ipv4 literal", [](connectionInput& in) { in.Host = "192.168.1.20"; }, nullptr},
    {"hyphen inside", [](connectionInput& in) { in.Host = "nas-2"; }, nullptr},
    {"double dot", [](connectionInput& in) { in.Host = "nas..local"; }, kSignInFields},
    {"leading hyphen", [](connectionInput& in) { in.Host = "-nas"; }, kSignInFields},
    {"ipv6 literal", [](connectionInput& in) { in.Host = "fe80::1"; }, kSignInFields},
    {"bracketed", [](connectionInput& in) { in.Host = "[192.168.1.2]"; }, kSignInFields},
    {"253 characters", [](connectionInput& in) { in.Host = std::string(253, 'a'); }, nullptr},
    {"254 characters", [](connectionInput& in) { in.Host = std::string(254, 'a'); }, kSignInFields},
    {"empty host", [](connectionInput& in) { in.Host = ""; }, kSignInFields},
    {"port 0", [](connectionInput& in) { in.Port = 0; }, kSignInFields},
    {"port 65535", [](connectionInput& in) { in.Port = 65535; }, nullptr},
    {"port 65536", [](connectionInput& in) { in.Port = 65536; }, kSignInFields},
    {"user 128 bytes", [](connectionInput& in) { in.User = std::string(128, 'u'); }, nullptr},
    {"user 129 bytes", [](connectionInput& in) { in.User = std::string(129, 'u'); }, kSignInFields},
    {"empty user", [](connectionInput& in) { in.User = ""; }, kSignInFields},
    {"user with CR", [](connectionInput& in) { in.User = "ad\rmin"; }, kSignInFields},
    {"password with NUL",
     [](connectionInput& in) { in.Password = qv::Secret(std::string("pa\0ss", 5)); },
     kSignInFields},
    {"password with LF", [](connectionInput& in) { in.Password = qv::Secret("pa\nss"); },
     kSignInFields},
    {"empty password", [](connectionInput& in) { in.Password = qv::Secret(""); }, nullptr},
    {"password 1024 bytes",
     [](connectionInput& in) { in.Password = qv::Secret(std::string(1024, 'p')); }, nullptr},
    {"password 1025 bytes",
     [](connectionInput& in) { in.Password = qv::Secret(std::string(1025, 'p')); }, kSignInFields},
    {"fingerprint not checked", [](connectionInput& in) { in.Fingerprint = "\n\0junk"; }, nullptr},
};

TEST(ValidateConnection, Table) {
    for (const auto& c : kValidation) {
        // A fresh request for every row, so no change carries over into the next one.
        connectionInput in = valid();
        c.change(in);
        auto r = qv::validateConnection(in);
        if (c.message) {
            // This has to stop the test on failure, because the next line reads the error, which
            // exists only when validation refused.
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().message(), c.message) << c.name;
        } else {
            // The streamed text is evaluated only when the check fails, so the error is not read
            // from a result that passed.
            EXPECT_TRUE(r) << c.name << ": " << r.error().message();
        }
    }
}

TEST(HomeAddress, Classification) {
    // The neighbours of each range show where it ends: 172.16 to 172.31 is home and 172.15 and
    // 172.32 are not, febf::1 still belongs to the link-local range and fec0::1 does not. Loopback
    // and the shared 100.64 range are refused although neither is a public address. An IPv4
    // address mapped into IPv6 is judged by the IPv4 address inside it.
    const std::pair<const char*, bool> cases[] = {
        {"10.0.0.1", true},        {"10.255.255.255", true},
        {"172.16.0.1", true},      {"172.31.255.254", true},
        {"172.15.0.1", false},     {"172.32.0.1", false},
        {"192.168.1.20", true},    {"192.169.1.1", false},
        {"169.254.10.1", true},    {"127.0.0.1", false},
        {"100.64.0.1", false},     {"100.127.255.254", false},
        {"8.8.8.8", false},        {"0.0.0.0", false},
        {"fd12:3456::1", true},    {"fc00::1", true},
        {"fe80::1", true},         {"febf::1", true},
        {"fec0::1", false},        {"::1", false},
        {"2001:db8::1", false},    {"::ffff:192.168.1.2", true},
        {"::ffff:8.8.8.8", false},
    };
    for (const auto& [text, home] : cases) {
        auto a = qv::parseAddress(text);
        ASSERT_TRUE(a) << text;
        EXPECT_EQ(qv::isHomeAddress(*a), home) << text;
    }
    // A host name is no address literal, so parsing gives nothing. Names have to go through
    // resolveHost.
    EXPECT_FALSE(qv::parseAddress("nas.local"));
}

// Builds a resolver's answer list in the order given. Each text must be an address literal, since
// the parse result is dereferenced without a check.
std::vector<qv::netAddress> answers(std::initializer_list<const char*> texts) {
    std::vector<qv::netAddress> out;
    for (const char* t : texts)
        out.push_back(*qv::parseAddress(t));
    return out;
}

TEST(HomeAddress, FirstHomeAnswerWinsAndOthersAreRefused) {
    // Lists without a home address give no result, whether they hold loopback, public or shared
    // addresses or nothing at all.
    EXPECT_FALSE(qv::firstHomeAddress(answers({"127.0.0.1"})));
    EXPECT_FALSE(qv::firstHomeAddress(answers({"93.184.216.34"})));
    EXPECT_FALSE(qv::firstHomeAddress(answers({"100.64.1.1", "::1"})));
    EXPECT_FALSE(qv::firstHomeAddress({}));
    auto mixed = qv::firstHomeAddress(answers({"93.184.216.34", "192.168.1.5", "10.0.0.9"}));
    ASSERT_TRUE(mixed);
    EXPECT_EQ(mixed->text(), "192.168.1.5");
    // Neither address family is preferred: the IPv6 answer wins here because it is first.
    auto v6first = qv::firstHomeAddress(answers({"fe80::2", "192.168.1.5"}));
    ASSERT_TRUE(v6first);
    EXPECT_EQ(v6first->text(), "fe80::2");
}

TEST(HomeAddress, LiteralsResolveToThemselves) {
    // A literal comes back as the single answer with its text unchanged.
    auto r = qv::resolveHost(qv::Context::background(), "10.77.0.2");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].text(), "10.77.0.2");
}

TEST(KnownHosts, LineFormat) {
    // Port 22 leaves the host bare, and any other port puts the host in brackets with the port
    // behind it. The lookup compares this same form, so a key recorded for port 2222 does not
    // count for port 22. The line carries its own line break.
    EXPECT_EQ(qv::knownHostsLine("nas.local", 22, "ssh-ed25519", "AAAAC3Nz=="),
              "nas.local ssh-ed25519 AAAAC3Nz==\n");
    EXPECT_EQ(qv::knownHostsLine("192.168.1.20", 2222, "ecdsa-sha2-nistp256", "AAAA"),
              "[192.168.1.20]:2222 ecdsa-sha2-nistp256 AAAA\n");
}

class KnownHostsFile : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/qv-known-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_;
};

TEST_F(KnownHostsFile, PreparationCreatesPrivateDirectoryAndFileWithoutTruncating) {
    // Two folder levels are missing and one has a blank in its name, so preparation has to create
    // both and then the file.
    auto path = dir_ / "a" / "Quorvia Helper" / "known_hosts";
    auto first = qv::prepareKnownHosts(path.string());
    ASSERT_TRUE(first) << first.error().message();
    // A file that was not there before is no error; its contents are simply empty.
    EXPECT_EQ(*first, "");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions: read and write for the owner and
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Both new levels are checked, because setting the mode on the innermost folder alone would
    // leave the one above it open.
    for (auto d : {path.parent_path(), path.parent_path().parent_path()}) {
        ASSERT_EQ(::stat(d.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
    }

    // Preparation runs once more after two appends. It must return both lines in order, which it
    // could not if opening the file emptied it.
    ASSERT_TRUE(qv::appendKnownHostsLine(path.string(), "nas ssh-ed25519 AAAA\n"));
    ASSERT_TRUE(qv::appendKnownHostsLine(path.string(), "[nas]:2222 ssh-ed25519 BBBB\n"));
    auto again = qv::prepareKnownHosts(path.string());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, "nas ssh-ed25519 AAAA\n[nas]:2222 ssh-ed25519 BBBB\n");
}

TEST_F(KnownHostsFile, ErrorsOfTheSystemArePassedOn) {
    // A regular file stands where a folder is needed, so the folder cannot be made. The error must
    // carry the system's number; which one it is stays open.
    auto blocker = dir_ / "file";
    std::ofstream(blocker) << "x";
    auto r = qv::prepareKnownHosts((blocker / "known_hosts").string());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().systemError(), 0);

    // Appending never creates the file.
    auto missing = dir_ / "missing";
    auto a = qv::appendKnownHostsLine(missing.string(), "x\n");
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().systemError(), ENOENT);
    EXPECT_FALSE(std::filesystem::exists(missing));
}

// One reader for the dial and the network search, with one cap: a file of exactly the cap is
// read whole; a larger one is refused as a whole, never read in part, where the key at its end
// would be missed and a changed host pass for an unknown one.
TEST_F(KnownHostsFile, OneCapForTheWholeFile) {
    // A readable key that goes at the very end of the file, the part that a partial read would
    // lose.
    const std::string key =
        "nas.local ssh-ed25519 "
        "AAAAC3NzaC1lZDI1NTE5AAAAIKlXjhlIq52fofEN048FJacgZtfDqDnOzz4L64j87l0z\n";
    struct row {
        const char* name;
        std::size_t size;
        bool read;
    };
    for (const row& r : {row{"exactly the cap", qv::kKnownHostsCap, true},
                         row{"one byte beyond it", qv::kKnownHostsCap + 1, false}}) {
        SCOPED_TRACE(r.name);
        const auto path = (dir_ / "known_hosts").string();
        std::string contents;
        // Each filler line is 100 bytes: two for the mark and blank, 97 letters and the line
        // break. The loop stops with 1 to 100 bytes left before the key, so the count of # signs
        // below lies between 0 and 99 and cannot wrap around.
        while (contents.size() + key.size() + 100 < r.size)
            contents += "# " + std::string(97, 'x') + "\n";
        contents += std::string(r.size - key.size() - contents.size() - 1, '#') + "\n";
        contents += key;
        ASSERT_EQ(contents.size(), r.size);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;

        // The plain reader and the preparing one have the same signature and must agree on the
        // limit and on the error.
        for (auto reader : {&qv::readKnownHosts, &qv::prepareKnownHosts}) {
            auto got = reader(path);
            if (r.read) {
                ASSERT_TRUE(got) << got.error().message();
                EXPECT_EQ(got->size(), contents.size());
                // The only key stands in the last line, so finding it shows that the end of the
                // file was read.
                EXPECT_EQ(qv::knownHostsEntries(*got, "nas.local").size(), 1u);
            } else {
                ASSERT_FALSE(got);
                EXPECT_EQ(got.error().systemError(), EFBIG);
            }
        }
        EXPECT_EQ(std::filesystem::file_size(path), r.size);  // the file itself stays as it is
    }
}

TEST(HostKeyTrust, Decisions) {
    using V = qv::hostKeyVerdict;
    using K = qv::knownState;
    // A SHA-256 fingerprint is 32 bytes, which makes 43 Base64 characters without padding. Only
    // equality matters here, so a repeated letter will do.
    const std::string fp = "SHA256:" + std::string(43, 'A');
    const std::string other = "SHA256:" + std::string(43, 'B');
    // The last field is compared only when the verdict is to ask, so its value in the other rows
    // has no effect.
    struct row {
        K state;
        bool revoked;
        std::string confirmed;
        V::kind what;
        bool changed;
    } rows[] = {
        {K::match, false, "", V::accept, false},
        {K::match, true, "", V::reject, false},
        {K::failed, false, fp, V::reject, false},
        {K::unknown, false, "", V::confirm, false},
        {K::unknown, false, other, V::confirm, false},
        {K::unknown, false, fp, V::acceptPending, false},
        {K::unknown, true, fp, V::reject, false},
        {K::changed, false, fp, V::confirm, true},
        {K::changed, false, "", V::confirm, true},
        {K::otherTypes, false, fp, V::confirm, true},
    };
    // A confirmed fingerprint helps only for an unknown host, and only if it equals that of the
    // offered key; with another one the question is asked again. It does not override a revoked
    // key or a failed lookup, and a changed key is asked about even when confirmed. A host known
    // only by other key types is treated as changed.
    for (const auto& r : rows) {
        V v = qv::decideHostKey(r.state, r.revoked, fp, r.confirmed);
        EXPECT_EQ(v.what, r.what) << static_cast<int>(r.state) << " " << r.confirmed;
        if (v.what == V::confirm) {
            EXPECT_EQ(v.changed, r.changed);
        }
    }
}

TEST(KeyboardInteractive, OnlyOnePromptGetsThePassword) {
    // The password is given only when there is exactly one prompt. A round without prompts is
    // answered by going on, and two or more are refused, so the password is not sent in reply to
    // several questions.
    EXPECT_EQ(qv::kbdintReplyFor(1), qv::kbdintReply::password);
    EXPECT_EQ(qv::kbdintReplyFor(0), qv::kbdintReply::next);
    EXPECT_EQ(qv::kbdintReplyFor(2), qv::kbdintReply::refuse);
    EXPECT_EQ(qv::kbdintReplyFor(5), qv::kbdintReply::refuse);
}

}  // namespace
