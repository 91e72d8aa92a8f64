// Reading the known-hosts file: which lines hold a key for an address, checked against
// OpenSSH's own reader (ssh-keygen -F), and what the lookup makes of them for an offered key.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "nas/known_hosts.hpp"
#include "nas/known_hosts_line.hpp"

namespace {

using namespace std::string_literals;
using qv::knownState;

// The key on record in most rows, as type, blank and Base64. The offered key has the same type, so
// meeting this one means that the host's key has changed.
const std::string kOld =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKlXjhlIq52fofEN048FJacgZtfDqDnOzz4L64j87l0z";
// The Base64 is kept apart from the type because some tests pass the two separately, once with a
// type that does not fit.
const std::string kNewBlob = "AAAAC3NzaC1lZDI1NTE5AAAAIBSQ4wuR7RGySGsgTVxy/XAiEldNLMa/iCfJ0HVhUBL8";
const std::string kNew = "ssh-ed25519 " + kNewBlob;
const std::string kEcdsaBlob =
    "AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBCQy2UnRrFGOox82sY6RbAA314h2yRUD6j+j1LQHK"
    "SVBxo2q2HZRiRHEXNR8Ks3EZU8VypCnwgXpEpTMoJ4o2fk=";
// A key of a different type from the offered one. On record alone it gives otherTypes and not
// changed.
const std::string kEcdsa = "ecdsa-sha2-nistp256 " + kEcdsaBlob;
// One RSA key (1024 bits) as OpenSSH writes it, and written with a leading zero byte in n or e:
// the same public key to OpenSSH (ssh-keygen -l prints one fingerprint for all three).
const std::string kRsaBlob =
    "AAAAB3NzaC1yc2EAAAADAQABAAAAgQC7VvffjP9NangmxirntsiBVWx1dC8xlQgcl0LDfVvKVBa9Pus570w7+bEa1Wgk"
    "B69RevSIlLC4b8++lgHlj/nYW40Bgp48bX/DIn8LBNTj8kHYPywI53kcXXYp7w4xsITJSkiHO3U5sCBCuCrx/IKQRg3R"
    "tuf9/5cybf8UUDE5Zw==";
// The plain form of the RSA key, used both as the record and as the offer against the two forms
// with a leading zero.
const std::string kRsa = "ssh-rsa " + kRsaBlob;
const std::string kRsaZeroN =
    "ssh-rsa "
    "AAAAB3NzaC1yc2EAAAADAQABAAAAggAAu1b334z/TWp4JsYq57bIgVVsdXQvMZUIHJdCw31bylQWvT7rOe9MO/mxGtVo"
    "JAevUXr0iJSwuG/PvpYB5Y/52FuNAYKePG1/wyJ/CwTU4/JB2D8sCOd5HF12Ke8OMbCEyUpIhzt1ObAgQrgq8fyCkEYN"
    "0bbn/f+XMm3/FFAxOWc=";
// A different RSA key. It makes sure that tolerating a leading zero does not make any two RSA keys
// equal.
const std::string kOtherRsa =
    "ssh-rsa "
    "AAAAB3NzaC1yc2EAAAADAQABAAAAgQC6CFWR6hpE2hpZNcEpdH/TVymuyXenTo2PXQCRLc6KbeWkftturwobkeHQ6iCs"
    "Io5qIlaQbjxB58dWWbq4gRX528QCtgsHXIsWu9UgRW+chIxewbIq3gC7IN0LbyhXokVWx+jqXhEdVc9xeR4i5bWYW+cj"
    "ZZQPqbvuHzoAjC4CRQ==";
const std::string kRsaZeroE =
    "ssh-rsa "
    "AAAAB3NzaC1yc2EAAAAEAAEAAQAAAIEAu1b334z/TWp4JsYq57bIgVVsdXQvMZUIHJdCw31bylQWvT7rOe9MO/mxGtVo"
    "JAevUXr0iJSwuG/PvpYB5Y/52FuNAYKePG1/wyJ/CwTU4/JB2D8sCOd5HF12Ke8OMbCEyUpIhzt1ObAgQrgq8fyCkEYN"
    "0bbn/f+XMm3/FFAxOWc=";
// HMAC-SHA1 names with the salt 00 01 .. 13.
const std::string kHashed = "|1|AAECAwQFBgcICQoLDA0ODxAREhM=|ocwzSg7I2QfOSRlhaOmSUvhIKFY=";
// This one stands for the bracketed form with port 2222, the one above for the bare address. The
// whole name as written in the file is hashed, so neither matches the other's address.
const std::string kHashedPort = "|1|AAECAwQFBgcICQoLDA0ODxAREhM=|gw+umD/hSSvLLdxf7U7sD4CIn6k=";

// One file and what the lookup must say about it. The defaults offer kNew from the bare address,
// so a row names an address or key only when it differs. Revocation is kept apart from the state:
// a key can be on record and revoked, or unknown and revoked.
struct Row {
    const char* what;
    std::string file;
    knownState state;  // for the offered key
    bool revoked = false;
    std::string address = "10.77.0.2";
    std::string offered = kNew;  // type and Base64
};

// Works on its own copy and turns every blank into a tab, so host, type and Base64 are all
// separated by tabs afterwards.
std::string tabs(std::string line) {
    for (char& c : line)
        if (c == ' ')
            c = '\t';
    return line;
}

// The table serves two tests: one checks the verdict, the other checks the lines found against
// ssh-keygen. A row added here is therefore checked against OpenSSH as well.
const std::vector<Row>& rows() {
    // A line that cannot be read is skipped and does not hide a good one before or after it, so an
    // old key next to broken Base64 is still changed. One matching line outweighs old keys for the
    // same host. A tab after a marker works only if tabs also separate the fields that follow;
    // with a blank later in the line, the line does not count. In the NUL row the s suffix keeps
    // the text behind the NUL, and substr(12) skips the type name of 11 characters and its blank.
    static const std::vector<Row> all = {
        {"empty file", "", knownState::unknown},
        {"comments and blank lines only", "# NAS\n\n   \n\t# indented\n", knownState::unknown},
        {"old key", "10.77.0.2 " + kOld + "\n", knownState::changed},
        {"old key and broken Base64", "10.77.0.2 " + kOld + "\n10.77.0.2 ssh-ed25519 AAAA!!\n",
         knownState::changed},
        {"broken Base64 first", "10.77.0.2 ssh-ed25519 @@@@\n10.77.0.2 " + kOld + "\n",
         knownState::changed},
        {"old key and unknown key type", "10.77.0.2 " + kOld + "\n10.77.0.2 ssh-foo AAAA\n",
         knownState::changed},
        {"old key and lines without key",
         "10.77.0.2\n10.77.0.2 ssh-ed25519\n10.77.0.2 " + kOld + "\n10.77.0.2 # c\n",
         knownState::changed},
        {"old key, tab-separated", tabs("10.77.0.2 " + kOld) + "\n", knownState::changed},
        {"old key, blanks and tabs mixed", " \t10.77.0.2 \t " + tabs(kOld) + " \tcomment\n",
         knownState::changed},
        {"old key under a hashed name", kHashed + " " + kOld + "\n", knownState::changed},
        {"old key of another type", "10.77.0.2 " + kEcdsa + "\n", knownState::otherTypes},
        {"old key in a pattern list", "nas,10.77.0.*,other " + kOld + "\n", knownState::changed},
        {"old key without the last line break", "10.77.0.2 " + kOld, knownState::changed},
        {"old key with a carriage return", "10.77.0.2 " + kOld + "\r\n", knownState::changed},
        {"old key and a CA line for the new one",
         "10.77.0.2 " + kOld + "\n@cert-authority * " + kNew + "\n", knownState::changed},
        {"CA line only", "@cert-authority 10.77.0.2 " + kOld + "\n", knownState::unknown},
        {"old key for another port", "[10.77.0.2]:2222 " + kOld + "\n", knownState::unknown},
        {"old key for this port", "[10.77.0.2]:2222 " + kOld + "\n", knownState::changed, false,
         "[10.77.0.2]:2222"},
        {"hashed name with port", kHashedPort + "\t" + kOld + "\n", knownState::changed, false,
         "[10.77.0.2]:2222"},
        {"negated pattern", "10.77.0.*,!10.77.0.2 " + kOld + "\n", knownState::unknown},
        {"other host", "10.77.0.20 " + kOld + "\n", knownState::unknown},
        {"unknown marker", "@trusted 10.77.0.2 " + kOld + "\n", knownState::unknown},
        {"two markers", "@revoked @revoked 10.77.0.2 " + kNew + "\n", knownState::unknown},
        {"NUL ends the line", "10.77.0.2 ssh-ed25519\0 "s + kOld.substr(12) + "\n",
         knownState::unknown},
        {"type field naming another type", "10.77.0.2 ssh-ed25519 " + kEcdsaBlob + "\n",
         knownState::unknown},
        {"short type name", "10.77.0.2 ED25519 " + kOld.substr(12) + "\n", knownState::unknown},
        {"Base64 without its padding",
         "10.77.0.2 ecdsa-sha2-nistp256 " + kEcdsaBlob.substr(0, kEcdsaBlob.size() - 1) + "\n",
         knownState::unknown},
        {"Base64 with a pad too many", "10.77.0.2 " + kEcdsa + "=\n", knownState::unknown},
        {"new key", "10.77.0.2 " + kNew + "\n", knownState::match},
        {"new key among comments and blank lines",
         "# mine\n\n10.77.0.2 " + kOld + "\n\n# NAS\n10.77.0.2 " + kNew + " nas\n",
         knownState::match},
        {"new key, tab-separated", tabs("10.77.0.2 " + kNew) + "\n", knownState::match},
        {"new key under a hashed name", kHashed + " " + kNew + "\n", knownState::match},
        {"new key, name in capitals", "NAS.Local " + kNew + "\n", knownState::match, false,
         "nas.local"},
        {"new key, revoked", "10.77.0.2 " + kNew + "\n@revoked * " + kNew + "\n", knownState::match,
         true},
        {"revoked only", "@revoked \t10.77.0.2\t" + kNew + "\n", knownState::unknown, true},
        {"tab right after the marker", "10.77.0.2 " + kNew + "\n@revoked\t10.77.0.2 " + kNew + "\n",
         knownState::match},
        {"revoked for another host", "@revoked nas " + kNew + "\n", knownState::unknown},
        {"another key revoked", "@revoked * " + kOld + "\n", knownState::unknown},
        {"revoked, every field ended by a tab", "@revoked\t*\t" + tabs(kNew) + "\n",
         knownState::unknown, true},
        {"key on record and revoked, tabs only",
         "10.77.0.2 " + kNew + "\n@revoked\t10.77.0.2\t" + tabs(kNew) + "\n", knownState::match,
         true},
        {"CA marker ended by a tab, tabs only", "@cert-authority\t10.77.0.2\t" + tabs(kOld) + "\n",
         knownState::unknown},
        {"marker ended by a tab, a blank after the host",
         "@revoked\t10.77.0.2 " + kNew + "\n10.77.0.2 " + kNew + "\n", knownState::match},
        {"marker, a tab and a blank", "@revoked\t 10.77.0.2 " + kNew + "\n", knownState::unknown},
        {"marker followed by a comment, tabs only", "@revoked\t#\t" + tabs(kNew) + "\n",
         knownState::unknown},
        {"RSA key on record", "10.77.0.2 " + kRsa + "\n", knownState::match, false, "10.77.0.2",
         kRsa},
        {"RSA key on record with a leading zero in n", "10.77.0.2 " + kRsaZeroN + "\n",
         knownState::match, false, "10.77.0.2", kRsa},
        {"RSA key on record with a leading zero in e", "10.77.0.2 " + kRsaZeroE + "\n",
         knownState::match, false, "10.77.0.2", kRsa},
        {"RSA key offered with a leading zero in n", "10.77.0.2 " + kRsa + "\n", knownState::match,
         false, "10.77.0.2", kRsaZeroN},
        {"RSA key revoked with a leading zero in n", "@revoked * " + kRsaZeroN + "\n",
         knownState::unknown, true, "10.77.0.2", kRsa},
        {"RSA key on record, revoked with a leading zero in e, tabs only",
         "10.77.0.2 " + kRsa + "\n@revoked\t*\t" + tabs(kRsaZeroE) + "\n", knownState::match, true,
         "10.77.0.2", kRsa},
        {"another RSA key on record", "10.77.0.2 " + kRsaZeroN + "\n", knownState::changed, false,
         "10.77.0.2", kOtherRsa},
        {"another RSA key revoked", "10.77.0.2 " + kRsa + "\n@revoked * " + kOtherRsa + "\n",
         knownState::match, false, "10.77.0.2", kRsaZeroE},
    };
    return all;
}

TEST(KnownHostsLookup, DecidesFromTheLinesForTheAddress) {
    for (const Row& r : rows()) {
        SCOPED_TRACE(r.what);
        // The first blank separates the type from the Base64, which holds no blank itself.
        const std::size_t blank = r.offered.find(' ');
        auto got = qv::lookUpKnownHosts(r.file, r.address, r.offered.substr(0, blank),
                                        r.offered.substr(blank + 1));
        // Compared as numbers so that a failure prints readable values for the enumeration.
        EXPECT_EQ(static_cast<int>(got.state), static_cast<int>(r.state));
        EXPECT_EQ(got.revoked, r.revoked);
    }
}

TEST(KnownHostsLookup, AnOfferedKeyThatCannotBeReadIsAFailure) {
    // The file holds a good key for the address, so the failures below come from the offered key
    // alone. First its Base64 is broken, then the type says RSA while the blob holds an Ed25519
    // key. This is the state that the trust decision rejects even with a confirmed fingerprint.
    const std::string file = "10.77.0.2 " + kNew + "\n";
    EXPECT_EQ(qv::lookUpKnownHosts(file, "10.77.0.2", "ssh-ed25519", "AAAA!").state,
              knownState::failed);
    EXPECT_EQ(qv::lookUpKnownHosts(file, "10.77.0.2", "ssh-rsa", kNewBlob).state,
              knownState::failed);
}

// The lines that OpenSSH's reader finds for the address, key lines parsed: line number and
// marker ("", "CA" or "REVOKED").
std::vector<std::pair<std::size_t, std::string>> openSshLines(const std::string& file,
                                                              const std::string& address) {
    // mkstemp fills in the name in place and creates the file at once. The descriptor is closed
    // because the stream below opens the file by name.
    char tmpl[] = "/tmp/qv-known-diff-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    EXPECT_GE(fd, 0);
    ::close(fd);
    // Binary mode writes the contents unchanged, including the carriage returns and the NUL that
    // some rows depend on.
    std::ofstream(tmpl, std::ios::binary) << file;
    // The quotes keep the shell from reading the brackets of an address with a port as a file
    // pattern. Error output is dropped, since several rows hold broken lines on purpose.
    const std::string cmd = "ssh-keygen -l -F '" + address + "' -f " + tmpl + " 2>/dev/null";
    std::string out;
    // If the command cannot be started the output stays empty, which the caller sees as no lines
    // found.
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        std::array<char, 4096> buf{};
        std::size_t n;
        // Appending by the count read keeps every byte, and the loop ends when a read returns
        // nothing.
        while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0)
            out.append(buf.data(), n);
        ::pclose(p);
    }
    std::filesystem::remove(tmpl);
    std::vector<std::pair<std::size_t, std::string>> lines;
    // The marker is optional. When it is absent its group is unmatched and gives an empty string,
    // the same text the caller uses for a plain line.
    const std::regex found(R"(found: line ([0-9]+) ?(CA|REVOKED)?)");
    for (std::sregex_iterator it(out.begin(), out.end(), found), end; it != end; ++it)
        lines.emplace_back(std::stoul((*it)[1]), (*it)[2].str());
    return lines;
}

TEST(KnownHostsLookup, FindsTheLinesOpenSshFinds) {
    // The comparison means nothing without the real tool, so its absence fails the test instead of
    // skipping it.
    ASSERT_EQ(std::system("command -v ssh-keygen >/dev/null"), 0) << "ssh-keygen is missing";
    for (const Row& r : rows()) {
        SCOPED_TRACE(r.what);
        std::vector<std::pair<std::size_t, std::string>> ours;
        for (const auto& e : qv::knownHostsEntries(r.file, r.address)) {
            // The markers are turned into the words ssh-keygen prints, with an empty text for a
            // plain line.
            const char* mark = e.mark == qv::knownHostsEntry::revoked         ? "REVOKED"
                               : e.mark == qv::knownHostsEntry::certAuthority ? "CA"
                                                                              : "";
            ours.emplace_back(e.line, mark);
        }
        // Both lists must agree in line numbers, markers and order, so a line found by only one of
        // the two readers fails the row.
        EXPECT_EQ(ours, openSshLines(r.file, r.address));
    }
}

// Appending a confirmed key to a file as the user may have left it: the line before keeps its
// key, and the new one is read as a line of its own.
TEST(KnownHostsAppend, NeverJoinsTheLineBefore) {
    struct Case {
        const char* what;
        std::string file;
        bool holdsA;  // host A's old key is on record before the append
    };
    // Has no line break of its own, so that each case below can choose how the file ends.
    const std::string a = "10.77.0.2 " + kOld;
    // Covers the ways a file can end before the append. Joined to the next line, the old key's
    // Base64 would run straight into "nas.local" and no longer decode, and the new host's name
    // would be lost with it. A comment without a line break would swallow the new line whole.
    const Case cases[] = {
        {"ends with a line break", a + "\n", true},
        {"ends without a line break", a, true},
        {"empty", "", false},
        {"only a comment without a line break", "# old NAS removed", false},
        {"CRLF lines", "# NAS\r\n" + a + "\r\n", true},
        {"CRLF lines, the last without its line break", "# NAS\r\n" + a, true},
    };
    // The Base64 alone, as the lookup takes type and key separately.
    const std::string oldBlob = kOld.substr(std::string("ssh-ed25519 ").size());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        char tmpl[] = "/tmp/qv-known-append-XXXXXX";
        const int fd = ::mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        ::close(fd);
        std::ofstream(tmpl, std::ios::binary) << c.file;
        // The result is only stored here and checked after the file has been removed.
        const auto appended = qv::appendKnownHostsLine(
            tmpl, qv::knownHostsLine("nas.local", 22, "ecdsa-sha2-nistp256", kEcdsaBlob));
        auto after = qv::prepareKnownHosts(tmpl);
        // Removed before the assertions, so a failing one does not leave the file behind.
        std::filesystem::remove(tmpl);
        ASSERT_TRUE(appended) << appended.error().message();
        ASSERT_TRUE(after) << after.error().message();
        // What was in the file must still be there byte for byte at the front. A missing line
        // break may only be added after it, and CRLF endings are not rewritten.
        EXPECT_TRUE(after->starts_with(c.file));
        EXPECT_EQ(
            qv::lookUpKnownHosts(*after, "nas.local", "ecdsa-sha2-nistp256", kEcdsaBlob).state,
            knownState::match);
        // Files that never held the old key skip this part. For the others, the old key must still
        // match and a different key of its type must still count as changed, so the append costs
        // the first host no protection.
        if (c.holdsA) {
            EXPECT_EQ(qv::lookUpKnownHosts(*after, "10.77.0.2", "ssh-ed25519", oldBlob).state,
                      knownState::match);
            EXPECT_EQ(qv::lookUpKnownHosts(*after, "10.77.0.2", "ssh-ed25519", kNewBlob).state,
                      knownState::changed);
        }
    }
}

TEST(KnownHostsLookup, EntriesCarryTheirMarkerAndKey) {
    // Three lines that all apply to the address, two by name and one through the pattern *, each
    // with a different marker.
    const std::string file = "@cert-authority * " + kOld + "\n@revoked \t10.77.0.2 " + kNew +
                             "\n10.77.0.2 " + kEcdsa + " comment\n";
    // Entries come in file order and include the marked lines; it is left to the caller to treat
    // markers differently.
    const auto entries = qv::knownHostsEntries(file, "10.77.0.2");
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].mark, qv::knownHostsEntry::certAuthority);
    EXPECT_EQ(entries[1].mark, qv::knownHostsEntry::revoked);
    EXPECT_EQ(entries[2].mark, qv::knownHostsEntry::plain);
    // The type is the line's own text, while the blob is the decoded key. Its first 23 bytes,
    // compared below, are four length bytes and the 19 characters of the type name.
    EXPECT_EQ(entries[2].type, "ecdsa-sha2-nistp256");
    // Lines are counted from 1, as ssh-keygen does, and the comment behind the key does not
    // disturb the reading.
    EXPECT_EQ(entries[2].line, 3u);
    // The wire encoding starts with the type name as a length-prefixed string.
    EXPECT_EQ(entries[2].blob.substr(0, 23), "\0\0\0\x13"s + "ecdsa-sha2-nistp256");
}

// Forgetting one host: only its own names go; what other hosts rely on stays byte for byte.
TEST(KnownHostsForget, TakesOutOnlyTheHostsOwnNames) {
    // A line of another host with the same key. It has to survive, which shows that lines are
    // chosen by host name and not by key.
    const std::string other = "10.77.0.9 " + kOld + "\n";
    struct {
        const char* what;
        std::string file;
        std::string rest;
        int removed;
        int kept;
    } cases[] = {
        {"its own line", "10.77.0.2 " + kOld + "\n" + other, other, 1, 0},
        {"its name in a list", "nas.local,10.77.0.2,NAS " + kOld + "\n",
         "nas.local,NAS " + kOld + "\n", 1, 0},
        {"written in another case", "10.77.0.2 " + kOld + "\n", "", 1, 0},
        {"two lines and a last line without break",
         "10.77.0.2 " + kOld + "\n" + other + "10.77.0.2 " + kEcdsa, other, 2, 0},
        {"hashed", kHashed + " " + kOld + "\n" + other, other, 1, 0},
        {"a pattern for other hosts too", "10.77.0.* " + kOld + "\n", "10.77.0.* " + kOld + "\n", 0,
         1},
        {"revoked and comments stay", "# mine\n@revoked 10.77.0.2 " + kRsa + "\n",
         "# mine\n@revoked 10.77.0.2 " + kRsa + "\n", 0, 0},
        {"another port is another host", "[10.77.0.2]:2222 " + kOld + "\n",
         "[10.77.0.2]:2222 " + kOld + "\n", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Filled in by the call below, so the text is compared first and the counts after it. A
        // new one for each case keeps counts from adding up.
        qv::forgotten what;
        EXPECT_EQ(qv::withoutHost(c.file, "10.77.0.2", what), c.rest);
        EXPECT_EQ(what.removed, c.removed);
        EXPECT_EQ(what.kept, c.kept);
        // Nothing for the host is left that the lookup would still hold against a new key.
        if (c.kept == 0) {
            // Left out for the pattern case, where a key for the host remains by design. In the
            // revoked case a line naming the host is still there, so this also shows that revoked
            // keys are not listed as recorded ones.
            EXPECT_TRUE(qv::recordedFingerprints(c.rest, "10.77.0.2").empty());
        }
    }
}

// The file also holds a key for another host, which must not appear in the result.
TEST(KnownHostsForget, RecordedKeysCarryOpenSshsFingerprint) {
    // As ssh-keygen -l prints it for this key.
    EXPECT_EQ(
        qv::recordedFingerprints("10.77.0.2 " + kOld + "\n10.77.0.9 " + kNew + "\n", "10.77.0.2"),
        std::vector<std::string>{"SHA256:VdTTq7En7ah6N+MvJNM1WGAYbi2QP0Z2BxzkHGoEaIA"});
}

TEST(KnownHostsForget, ReplacesTheFileWholeAndOwnerOnly) {
    // The file gets a folder of its own, so that counting the entries at the end can show a
    // leftover.
    char dir[] = "/tmp/qv-forget-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/known_hosts";
    // Written with the default permissions of the process, so the owner-only mode checked below
    // does not depend on how the file was created here.
    std::ofstream(file) << "10.77.0.2 " << kOld << "\n10.77.0.9 " << kNew << "\n";
    // Here the host is forgotten in the file itself, and the count of removed lines comes back as
    // the result.
    auto done = qv::forgetKnownHost(file, "10.77.0.2");
    ASSERT_TRUE(done);
    EXPECT_EQ(done->removed, 1);
    std::ifstream in(file);
    // The extra parentheses around the first iterator matter: without them the line would declare
    // a function and not a string.
    const std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(rest, "10.77.0.9 " + kNew + "\n");
    // The mask limits the comparison to the permission bits for owner, group and others, which
    // must be exactly read and write for the owner.
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // Nothing of the new file is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir),
                            std::filesystem::directory_iterator()),
              1);
    // Deleted only after the count above, which needs the folder as the call left it.
    std::filesystem::remove_all(dir);
}

}  // namespace
