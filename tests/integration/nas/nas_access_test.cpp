// Sign-in, trust on first use and remote commands against the simulated NAS.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/hex.hpp"
#include "core/shell.hpp"
#include "nas/dial.hpp"
#include "nas/simnas.hpp"
#include "nas/ssh_remote.hpp"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using qv::Context;
using qv::ErrorKind;

// Exercises signing in to the simulated NAS and running commands on it, comparing error texts,
// trust details and the bytes of the known_hosts file. Each NasAccess test starts from a reset NAS
// and a new temporary directory; input() builds the connection data, dial() makes one attempt, and
// connect() dials with the NAS's current fingerprint already confirmed. NasCommands builds on that
// fixture and runs each of its tests twice on a signed-in sshRemote, once as root and once through
// sudo. The simulated NAS is shared by the tests, so the reset in SetUp has to come before any
// dial.
constexpr const char* kSignInText =
    "Anmeldung fehlgeschlagen. Bitte einen NAS-Administrator mit SSH-Zugriff verwenden.";
constexpr const char* kNoRightsText =
    "Dieser NAS-Benutzer hat keine Installationsrechte. Bitte einen Administrator verwenden.";
constexpr const char* kUnreachableText =
    "NAS nicht erreichbar. Bitte die lokale NAS-Adresse, die Netzwerkfreigabe für diesen "
    "Installer auf dem Computer sowie SSH und den SSH-Port auf dem NAS prüfen.";

// Gives "" for a file that cannot be opened as well as for an empty one, so a comparison with ""
// does not prove that the file exists.
std::string readFile(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Deterministic incompressible-looking bytes, streamed without being held in memory, with their
// SHA-256 computed on the way.
class patternReader final : public qv::Reader {
  public:
    explicit patternReader(std::size_t total) : left_(total), md_(EVP_MD_CTX_new()) {
        EVP_DigestInit_ex(md_, EVP_sha256(), nullptr);
    }
    ~patternReader() override { EVP_MD_CTX_free(md_); }
    // Hands out at most what is left, and 0 once the total is used up, which marks the end of the
    // input. The digest covers just the bytes handed out, so it matches the receiver's only if the
    // whole stream was read and delivered.
    qv::Result<std::size_t> read(std::span<char> buf) override {
        std::size_t n = std::min(buf.size(), left_);
        for (std::size_t i = 0; i < n; ++i) {
            // The unsigned multiplication wraps modulo 2^64 by definition. The top byte is used
            // because the low bits of such a generator repeat after short periods.
            state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
            buf[i] = static_cast<char>(state_ >> 56);
        }
        EVP_DigestUpdate(md_, buf.data(), n);
        left_ -= n;
        return n;
    }
    // Finalizes the digest context, so call it once and only after the last read().
    std::string hex() {
        unsigned char d[32];
        unsigned int len = 0;
        EVP_DigestFinal_ex(md_, d, &len);
        return qv::toHex(std::span<const unsigned char>(d, len));
    }

  private:
    std::size_t left_;
    // The fixed start value makes every run send the same bytes.
    std::uint64_t state_ = 42;
    EVP_MD_CTX* md_;
};

class NasAccess : public ::testing::Test {
  protected:
    // GoogleTest calls this once per suite, and NasCommands inherits it, so a full run calls
    // simnas::up() twice.
    static void SetUpTestSuite() { simnas::up(); }

    void SetUp() override {
        simnas::reset();
        // mkdtemp writes the generated name over the X characters, so this must be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/qv-nas-access-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // The two directories above the file are not created here; a dial has to make them, and a
        // test that writes the file before dialling must create them itself.
        known_ = dir_ / "config" / "Quorvia Helper" / "known_hosts";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // The default empty fingerprint stands for a user who has not confirmed any key yet.
    static qv::connectionInput input(const char* user, const char* password, int port = 22,
                                     std::string fingerprint = "") {
        qv::connectionInput in;
        in.Platform = "ugreen";
        in.Host = simnas::kHost;
        in.Port = port;
        in.User = user;
        in.Password = qv::Secret(password);
        in.Fingerprint = std::move(fingerprint);
        return in;
    }

    qv::Result<qv::RemotePtr> dial(const qv::connectionInput& in) {
        return qv::dialNAS(Context::withTimeout(Context::background(), 90s), in, known_.string());
    }

    // Signs in as the user, confirming the host key on the way.
    std::shared_ptr<qv::sshRemote> connect(const char* user, const char* password, int port = 22) {
        auto r = dial(input(user, password, port, simnas::hostKeyFingerprint()));
        if (!r) {
            // ASSERT macros cannot be used in a function that returns a value, so the failure is
            // recorded and null returned; callers have to check the pointer before using it.
            ADD_FAILURE() << r.error().message();
            return nullptr;
        }
        return std::dynamic_pointer_cast<qv::sshRemote>(*r);
    }

    std::string knownLines() { return readFile(known_); }
    // Cuts the key's comment at the last space: "ssh-ed25519 AAAA nas" becomes "<address>
    // ssh-ed25519 AAAA" plus a newline. This holds only while the comment itself has no space.
    std::string expectedLine(const std::string& address) {
        std::string pub = simnas::hostPublicKey();  // "type base64 comment"
        std::string typeAndKey = pub.substr(0, pub.rfind(' '));
        return address + " " + typeAndKey + "\n";
    }

    std::filesystem::path dir_;
    std::filesystem::path known_;
};

TEST_F(NasAccess, UnknownKeyAsksForConfirmationAndCreatesAnEmptyFile) {
    auto r = dial(input(simnas::kAdminUser, simnas::kAdminPassword));
    ASSERT_FALSE(r);
    const qv::TrustDetail* t = r.error().trust();
    ASSERT_NE(t, nullptr) << r.error().message();
    EXPECT_EQ(r.error().message(), "NAS-Identität muss bestätigt werden");
    // An unknown key and a changed key both arrive as a TrustDetail; this flag is what tells them
    // apart.
    EXPECT_FALSE(t->changed);
    EXPECT_EQ(t->fingerprint, simnas::hostKeyFingerprint());
    // OpenSSH's SHA-256 form has this length: 7 characters for "SHA256:" and 43 for 32 bytes in
    // unpadded Base64.
    EXPECT_EQ(t->fingerprint.size(), 50u);

    struct stat st {};
    ASSERT_EQ(::stat(known_.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries, leaving the permissions to
    // compare.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    ASSERT_EQ(::stat(known_.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(NasAccess, WrongPasswordWritesNothingAndTheRightOneWritesOneLine) {
    // Both attempts below confirm the same key, so the password is the only difference between
    // them, and a recorded line can only come from a successful sign-in.
    const std::string fp = simnas::hostKeyFingerprint();
    auto bad = dial(input(simnas::kAdminUser, "not-the-password", 22, fp));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), kSignInText);
    EXPECT_EQ(knownLines(), "");

    auto good = dial(input(simnas::kAdminUser, simnas::kAdminPassword, 22, fp));
    ASSERT_TRUE(good) << good.error().message();
    EXPECT_EQ(knownLines(), expectedLine(simnas::kHost));
    auto remote = std::dynamic_pointer_cast<qv::sshRemote>(*good);
    EXPECT_TRUE(remote->sudo());

    // Known now: no confirmation needed, nothing appended.
    auto again = dial(input(simnas::kAdminUser, simnas::kAdminPassword));
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(knownLines(), expectedLine(simnas::kHost));
    (*again)->Close();
    (*good)->Close();
}

TEST_F(NasAccess, KeyboardInteractiveSignInOnAnotherPortWritesABracketedAddress) {
    auto remote = connect(simnas::kAdminUser, simnas::kAdminPassword, simnas::kKbdPort);
    ASSERT_TRUE(remote);
    // A port other than 22 is written as "[host]:port". The literal 2222 has to agree with
    // simnas::kKbdPort.
    EXPECT_EQ(knownLines(), expectedLine(std::string("[") + simnas::kHost + "]:2222"));
    auto r = remote->Run(Context::withTimeout(Context::background(), 30s), "id -u");
    EXPECT_TRUE(r.ok());
    // The sign-in was made as the admin user, so user ID 0 shows that the command itself ran with
    // root's rights.
    EXPECT_EQ(r.output, "0\n");
    remote->Close();
}

TEST_F(NasAccess, ChangedKeyIsNeverAcceptedEvenWithItsFingerprint) {
    auto first = connect(simnas::kRootUser, simnas::kRootPassword);
    ASSERT_TRUE(first);
    first->Close();
    const std::string before = knownLines();

    simnas::swapHostKey();
    // Must be read after the swap: the dial below passes the new key's own fingerprint, the
    // strongest confirmation a user could give, and is still refused because another key is on
    // record.
    const std::string fresh = simnas::hostKeyFingerprint();
    auto r = dial(input(simnas::kRootUser, simnas::kRootPassword, 22, fresh));
    ASSERT_FALSE(r);
    const qv::TrustDetail* t = r.error().trust();
    ASSERT_NE(t, nullptr) << r.error().message();
    EXPECT_TRUE(t->changed);
    EXPECT_EQ(t->fingerprint, fresh);
    EXPECT_EQ(knownLines(), before);
}

// "|1|salt|hash" as OpenSSH hashes a name in the file.
std::string hashedName(const std::string& name) {
    unsigned char salt[20];
    // A fixed salt keeps the line the same in every run; the values go from 1 to 134 and so fit in
    // a byte.
    for (unsigned i = 0; i < sizeof salt; ++i)
        salt[i] = static_cast<unsigned char>(7 * i + 1);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLen = 0;
    // The salt is the HMAC key and the host name the message; swapping them would give a hash that
    // matches no host.
    HMAC(EVP_sha1(), salt, sizeof salt, reinterpret_cast<const unsigned char*>(name.data()),
         name.size(), mac, &macLen);
    auto b64 = [](const unsigned char* d, std::size_t n) {
        // EVP_EncodeBlock also writes a closing NUL, hence the extra byte. For 20 input bytes the
        // buffer is 4 * 7 + 1 = 29; the call returns 28 and the resize drops the NUL.
        std::string out(4 * ((n + 2) / 3) + 1, '\0');
        out.resize(static_cast<std::size_t>(
            EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), d, static_cast<int>(n))));
        return out;
    };
    return "|1|" + b64(salt, sizeof salt) + "|" + b64(mac, macLen);
}

// The file as a user or another program may have left it: whatever else it holds next to the
// NAS's old key, the new key is a changed key that no fingerprint admits, and the file stays as
// it was. The same forms for the current key sign in without a question.
TEST_F(NasAccess, KeyRecordsAreReadAsOpenSshReadsThem) {
    // Read before the swap below, which turns this key into the old one.
    const std::string pub = simnas::hostPublicKey();
    const std::string oldKey = pub.substr(0, pub.rfind(' '));  // "type base64"
    const std::string oldType = oldKey.substr(0, oldKey.find(' '));
    const std::string host = simnas::kHost;
    // A key of another type than the NAS offers (it has no ECDSA key).
    const std::string ecdsa =
        "ecdsa-sha2-nistp256 AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBCQy2UnRrFGOox82sY"
        "6RbAA314h2yRUD6j+j1LQHKSVBxo2q2HZRiRHEXNR8Ks3EZU8VypCnwgXpEpTMoJ4o2fk=";
    auto tabs = [](std::string line) {
        for (char& c : line)
            if (c == ' ')
                c = '\t';
        return line;
    };
    // Builds each file around the given key, so the same forms serve the old key, which must be
    // reported as changed, and the current one, which must sign in. The 10.77.0.* pattern here and
    // in the revocation case below has to cover simnas::kHost.
    auto records = [&](const std::string& key) {
        return std::vector<std::pair<const char*, std::string>>{
            {"broken Base64 line", host + " " + key + "\n" + host + " " + oldType + " AAAA!!==\n"},
            {"unknown key type", host + " " + key + "\n" + host + " ssh-foo AAAAB3Nz\n"},
            {"line without key",
             host + "\n" + host + " " + key + "\n" + host + " " + oldType + "\n"},
            {"tab-separated fields", tabs(host + " " + key) + "\n"},
            {"hashed name", hashedName(host) + " " + key + "\n"},
            {"comments and blank lines", "# NAS\n\n  \n" + host + " " + key + " nas\n# end\n"},
            {"pattern list", "nas.local,10.77.0.*\t" + key + "\n"},
        };
    };

    simnas::swapHostKey();
    const std::string fresh = simnas::hostKeyFingerprint();
    auto rows = records(oldKey);
    // This row and the next are added for the changed-key half only: this one does not contain the
    // key under test at all, and revocation of the current key has its own check at the end.
    rows.push_back({"key of another type", host + " " + ecdsa + "\n"});
    rows.push_back({"old key revoked", "@revoked * " + oldKey + "\n" + host + " " + oldKey + "\n"});
    for (const auto& [what, file] : rows) {
        SCOPED_TRACE(what);
        // No dial has run yet in this test, and an ofstream does not create missing directories.
        // On later rounds the call does nothing.
        std::filesystem::create_directories(known_.parent_path());
        // The temporary stream is closed at the end of the statement, so the whole file is on disk
        // before the dial reads it.
        std::ofstream(known_, std::ios::binary | std::ios::trunc) << file;
        // Tried without a confirmation and then with the new key's correct fingerprint; both must
        // end in the same refusal and leave the file untouched.
        for (const std::string& confirmed : {std::string(), fresh}) {
            auto r = dial(input(simnas::kRootUser, simnas::kRootPassword, 22, confirmed));
            ASSERT_FALSE(r) << "the new key signed in";
            const qv::TrustDetail* t = r.error().trust();
            ASSERT_NE(t, nullptr) << r.error().message();
            EXPECT_TRUE(t->changed);
            EXPECT_EQ(t->fingerprint, fresh);
            EXPECT_EQ(knownLines(), file);
        }
    }

    const std::string freshPub = simnas::hostPublicKey();
    const std::string freshKey = freshPub.substr(0, freshPub.rfind(' '));
    for (const auto& [what, file] : records(freshKey)) {
        SCOPED_TRACE(std::string("current key: ") + what);
        std::ofstream(known_, std::ios::binary | std::ios::trunc) << file;
        // No fingerprint is passed, so the sign-in rests on the record in the file alone.
        auto r = dial(input(simnas::kRootUser, simnas::kRootPassword));
        ASSERT_TRUE(r) << r.error().message();
        (*r)->Close();
        EXPECT_EQ(knownLines(), file);
    }

    // A revoked key is refused outright, also when it is on record.
    const std::string revoked =
        "@revoked 10.77.0.* " + freshKey + "\n" + host + " " + freshKey + "\n";
    std::ofstream(known_, std::ios::binary | std::ios::trunc) << revoked;
    auto r = dial(input(simnas::kRootUser, simnas::kRootPassword, 22, fresh));
    ASSERT_FALSE(r);
    // Without a trust detail there is nothing to confirm: a revoked key ends in the plain sign-in
    // message, although the fingerprint given was the right one.
    EXPECT_EQ(r.error().trust(), nullptr);
    EXPECT_EQ(r.error().message(), kSignInText);
    EXPECT_EQ(knownLines(), revoked);
}

TEST_F(NasAccess, AccountWithoutSudoKeepsTheLineAndGetsTheRightsMessage) {
    auto r =
        dial(input(simnas::kPlainUser, simnas::kPlainPassword, 22, simnas::hostKeyFingerprint()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kNoRightsText);
    // The password was accepted and only the rights were missing, so the key stays recorded
    // although the dial failed. After a wrong password the file stays empty.
    EXPECT_EQ(knownLines(), expectedLine(simnas::kHost));
}

TEST_F(NasAccess, RootStaysOutOfSudoModeAndPasswordFreeSudoGetsExactInput) {
    auto root = connect(simnas::kRootUser, simnas::kRootPassword);
    ASSERT_TRUE(root);
    EXPECT_FALSE(root->sudo());
    root->Close();

    auto nopw = connect(simnas::kNopwUser, simnas::kNopwPassword);
    ASSERT_TRUE(nopw);
    EXPECT_TRUE(nopw->sudo());
    // The s suffix keeps the bytes after the embedded NUL, where a plain C string would end. The
    // missing final newline shows up any newline added on the way.
    const std::string data = "first line\nqv-input-not-the-boundary\n\0binary"s + "\nno newline";
    auto r = nopw->Run(Context::withTimeout(Context::background(), 30s), "cat", data);
    EXPECT_TRUE(r.ok()) << r.output;
    EXPECT_EQ(r.output, data);
    // With no input given, cat must see the end of its input at once; anything else reaching it
    // would appear before "end".
    auto empty = nopw->Run(Context::withTimeout(Context::background(), 30s), "cat; echo end");
    EXPECT_EQ(empty.output, "end\n");
    nopw->Close();
}

TEST_F(NasAccess, RefusedConnectionFailsAtOnce) {
    // Nothing may listen on this port of the simulated NAS, or the refusal checked below does not
    // happen.
    auto in = input(simnas::kAdminUser, simnas::kAdminPassword, 2223, "");
    auto start = std::chrono::steady_clock::now();
    auto r = dial(in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kUnreachableText);
    // The refusal stays under the sentence, so the page can show the SSH guide.
    EXPECT_EQ(r.error().systemError(), ECONNREFUSED);
    // No retries for a refusal: far below the 45-second window.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// A link watch the system refuses to arm costs only the early notice of a dead link: the NAS is
// reached and signed in to, and nothing of the refusal reaches the user.
TEST_F(NasAccess, LinkWatchThatCannotBeArmedStillSignsIn) {
    qv::dialSettings settings;
    int armed = 0;
    settings.armLinkWatch = [&](int, const qv::linkWatch&) -> qv::Status {
        ++armed;
        return qv::fail(qv::Error::system(ENOPROTOOPT, "setsockopt TCP_USER_TIMEOUT"));
    };
    auto r = qv::dialNASWith(
        Context::withTimeout(Context::background(), 90s),
        input(simnas::kRootUser, simnas::kRootPassword, 22, simnas::hostKeyFingerprint()),
        known_.string(), settings);
    ASSERT_TRUE(r) << r.error().message();
    // Shows that the hook really ran, so the sign-in succeeded in spite of the refusal, and that
    // arming was tried just once.
    EXPECT_EQ(armed, 1);
    const auto ok = (*r)->Run(Context::withTimeout(Context::background(), 30s), "echo signed-in");
    EXPECT_TRUE(ok.ok());
    EXPECT_EQ(ok.output, "signed-in\n");
    (*r)->Close();
}

// Remote commands, run as root directly and through the sudo wrapper.
class NasCommands : public NasAccess, public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        // Has to come first, because connect() needs the reset NAS and the known_hosts path set
        // there.
        NasAccess::SetUp();
        remote_ = GetParam() ? connect(simnas::kAdminUser, simnas::kAdminPassword)
                             : connect(simnas::kRootUser, simnas::kRootPassword);
        ASSERT_TRUE(remote_);
        // Stops a run in the wrong mode, which would otherwise pass while testing the other path
        // twice.
        ASSERT_EQ(remote_->sudo(), GetParam());
    }
    void TearDown() override {
        // GoogleTest calls TearDown even after a fatal failure in SetUp, so the pointer may be
        // null. In the test that closes the remote itself, this is a second Close().
        if (remote_)
            remote_->Close();
        NasAccess::TearDown();
    }
    static Context ctx(std::chrono::seconds s = 60s) {
        return Context::withTimeout(Context::background(), s);
    }
    void expectNoPassword(const qv::RunResult& r) {
        EXPECT_EQ(r.output.find(simnas::kAdminPassword), std::string::npos);
        if (r.error) {
            EXPECT_EQ(r.error->message().find(simnas::kAdminPassword), std::string::npos);
        }
    }
    std::shared_ptr<qv::sshRemote> remote_;
};

TEST_P(NasCommands, OutputIsCappedWithoutFailingTheCommand) {
    auto r = remote_->Run(ctx(), "yes 0123456789abcdef | head -c 5242880");
    EXPECT_TRUE(r.ok()) << (r.error ? r.error->message() : "");
    ASSERT_EQ(r.output.size(), qv::kOutputCap);
    std::string line = "0123456789abcdef\n";
    // The step is 4096 * 17 - 1 = 69631 bytes, one short of a whole number of lines, so the
    // samples fall on positions 0, 16, 15 and so on within the line. A lost or repeated byte
    // shifts the pattern and is noticed without comparing every byte.
    for (std::size_t i = 0; i < r.output.size(); i += 4096 * line.size() - 1) {
        ASSERT_EQ(r.output[i], line[i % line.size()]) << i;
    }
    expectNoPassword(r);
}

TEST_P(NasCommands, StandardErrorIsMergedInArrivalOrder) {
    // The pauses let each line arrive before the next is written; without them the order of two
    // separate streams would be left to chance.
    auto r = remote_->Run(ctx(), "echo one; sleep 0.3; echo two >&2; sleep 0.3; echo three");
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.output, "one\ntwo\nthree\n");
}

TEST_P(NasCommands, FailureKeepsOutputAndStatus) {
    auto r = remote_->Run(ctx(), "echo partial; exit 3");
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(r.error->is(ErrorKind::ExitStatus));
    EXPECT_EQ(r.error->exitStatus(), 3);
    EXPECT_EQ(r.output, "partial\n");
    expectNoPassword(r);
}

TEST_P(NasCommands, QuotedValuesSurviveTheWrapping) {
    // Holds the characters a shell treats specially: if any shell on the way expanded or unquoted
    // the value again, the output would differ. printf '%s' adds no newline of its own.
    const std::string value = "it's a $HOME `id` \"quoted\" \\ value";
    auto r = remote_->Run(ctx(), "printf '%s' " + qv::shellQuote(value));
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.output, value);
}

TEST_P(NasCommands, StreamedInputArrivesByteForByte) {
    // 50331771 bytes in all; the odd 123 at the end leave a last piece that does not fill a
    // round-sized buffer.
    patternReader in(48 * 1024 * 1024 + 123);
    // sha256sum prints a file name after the digest; cut keeps only the 64 hexadecimal digits.
    auto r = remote_->RunStream(ctx(), "sha256sum | cut -c1-64", in);
    EXPECT_TRUE(r.ok()) << r.output;
    EXPECT_EQ(r.output, in.hex() + "\n");
    expectNoPassword(r);
}

TEST_P(NasCommands, InputLooksingLikeABoundaryArrivesUnchanged) {
    std::string data;
    for (int i = 0; i < 3; ++i)
        data += "qv-input-" + std::string(64, 'a' + i) + "\n";
    // The explicit length of 4 is needed because the text starts with a NUL and would otherwise be
    // taken as empty.
    data += std::string("\0\n\r\n", 4) + "tail";
    auto r = remote_->Run(ctx(), "cat", data);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.output, data);
}

TEST_P(NasCommands, CancelReturnsOutputSoFarAndKeepsTheConnection) {
    // Derived from ctx(), so the 60-second limit still ends the command should the cancel have no
    // effect.
    Context c = Context::withCancel(ctx());
    std::thread canceller([&] {
        std::this_thread::sleep_for(1500ms);
        c.cancel();
    });
    auto start = std::chrono::steady_clock::now();
    // Through sudo the command is stopped; a root login's command cannot be signalled and is
    // awaited, which the short sleep keeps brief.
    auto r = remote_->Run(c, "echo started; sleep 6; echo never");
    canceller.join();
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(r.error->is(ErrorKind::Cancelled)) << r.error->message();
    EXPECT_EQ(r.output, "started\n");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);

    // Unlike Close() or the default deadline, a cancel ends only the command, and the same remote
    // must accept the next one.
    auto after = remote_->Run(ctx(), "echo still");
    EXPECT_TRUE(after.ok());
    EXPECT_EQ(after.output, "still\n");
}

TEST_P(NasCommands, CloseStopsARunningCommandAndWaitsForIt) {
    qv::RunResult r;
    std::atomic<bool> started{false};
    std::thread runner([&] {
        started = true;
        r = remote_->Run(ctx(), "echo started; sleep 30");
    });
    while (!started)
        std::this_thread::yield();
    // The flag only says that the thread is running; this pause gives the command time to start on
    // the NAS and print its line before Close() is called.
    std::this_thread::sleep_for(1500ms);
    auto start = std::chrono::steady_clock::now();
    remote_->Close();
    // The command has returned (Close waited for it) long before its sleep would end.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    // The runner thread writes r, so it may be read only after this join.
    runner.join();
    EXPECT_EQ(r.output, "started\n");
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(r.error->is(ErrorKind::ConnectionLost)) << r.error->message();

    auto after = remote_->Run(ctx(), "true");
    ASSERT_TRUE(after.error);
    EXPECT_TRUE(after.error->is(ErrorKind::ConnectionLost));
}

TEST_P(NasCommands, CommandsOnOneRemoteNeverOverlap) {
    // mkdir fails if the directory exists, so a second command running at the same time would exit
    // with 9. The half second widens the window for such an overlap, and the rmdir lets the later
    // command succeed.
    const std::string cmd =
        "mkdir /var/lib/qvnas/busy || exit 9; sleep 0.5; rmdir /var/lib/qvnas/busy";
    qv::RunResult a, b;
    std::thread ta([&] { a = remote_->Run(ctx(), cmd); });
    std::thread tb([&] { b = remote_->Run(ctx(), cmd); });
    ta.join();
    tb.join();
    EXPECT_TRUE(a.ok()) << a.output;
    EXPECT_TRUE(b.ok()) << b.output;
}

TEST_P(NasCommands, ContextWithoutDeadlineBreaksTheConnectionAfterTheDefault) {
    // Shortened so that the 5-second sleep outlasts it; the background context below has no
    // deadline, which is when this default applies.
    remote_->setDefaultDeadline(1s);
    auto r = remote_->Run(Context::background(), "sleep 5");
    ASSERT_TRUE(r.error);
    // Reported as a lost connection, not as an expired deadline, and the remote stays unusable
    // afterwards.
    EXPECT_TRUE(r.error->is(ErrorKind::ConnectionLost)) << r.error->message();
    auto after = remote_->Run(ctx(), "true");
    EXPECT_TRUE(after.error);
}

TEST_P(NasCommands, EndedContextRunsNothing) {
    Context c = Context::withCancel(Context::background());
    c.cancel();
    auto r = remote_->Run(c, "touch /var/lib/qvnas/ran");
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(r.error->is(ErrorKind::Cancelled));
    // Looked up through simnas::exec and not through the remote under test. Status 1 is test's
    // answer for a missing file, so a check that fails in another way does not pass.
    EXPECT_EQ(simnas::exec("test -e /var/lib/qvnas/ran").status, 1);
}

// The parameter is whether sudo is used; the names make a run appear as
// Modes/NasCommands.FailureKeepsOutputAndStatus/sudo instead of with an index.
INSTANTIATE_TEST_SUITE_P(Modes, NasCommands, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "sudo" : "root"; });

}  // namespace
