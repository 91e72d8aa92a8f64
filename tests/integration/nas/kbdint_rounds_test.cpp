// Keyboard-interactive sign-in against servers that ask in several rounds and with several
// prompts at once: a small SSH server on the machine's end of the simulated NAS's link (the
// NAS address rules admit only local-network addresses), offering keyboard-interactive only.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "nas/dial.hpp"
#include "nas/simnas.hpp"

namespace {

using namespace std::chrono_literals;
using qv::Context;

constexpr const char* kHostSide = "10.77.0.1";
constexpr const char* kPassword = "kbd 'round' $pass";  // test fixture, not a product secret
constexpr const char* kSignInText =
    "Anmeldung fehlgeschlagen. Bitte einen NAS-Administrator mit SSH-Zugriff verwenden.";
constexpr const char* kPrivilegeText = "NAS-Berechtigung konnte nicht geprüft werden.";

// Accepts connections one after the other. Each sign-in runs the given rounds (the number of
// prompts per request) and succeeds when every prompt of every round was answered with the
// password; channels are refused, so a signed-in client fails its first command.
class kbdintServer {
  public:
    // Leaves sin_port at zero, so the kernel picks a free port, which getsockname reads back for
    // port(). The socket already listens before the thread starts, so a dial made right after
    // construction waits in the backlog instead of being refused.
    explicit kbdintServer(std::vector<int> rounds) : rounds_(std::move(rounds)) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, kHostSide, &a.sin_addr);
        if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listen_, 4) != 0)
            throw std::runtime_error("cannot listen on the host side of the NAS link");
        socklen_t len = sizeof a;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);

        bind_ = ssh_bind_new();
        ssh_key key = nullptr;
        // The import hands the key over to bind_, and ssh_bind_free releases it later, so there is
        // no separate ssh_key_free.
        if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key) != SSH_OK ||
            ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_IMPORT_KEY, key) != SSH_OK)
            throw std::runtime_error("cannot set up the server's host key");
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters: shutdown makes the blocked accept4 fail, which ends serve(), and the join
    // then waits for a conversation still open. Closing the descriptor or freeing bind_ before the
    // join would pull them from under the running thread.
    ~kbdintServer() {
        ::shutdown(listen_, SHUT_RDWR);
        thread_.join();
        ::close(listen_);
        ssh_bind_free(bind_);
    }

    int port() const { return port_; }
    // The answers of every completed round of the last connection.
    std::vector<std::vector<std::string>> answers() {
        std::lock_guard lock(mu_);
        return answers_;
    }

  private:
    void serve() {
        for (;;) {
            int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            ssh_session s = ssh_new();
            long timeout = 20;
            // libssh reads this option through a pointer to long, in seconds. The limit keeps a
            // silent client from holding serve(), and with it the destructor's join, forever.
            ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout);
            if (ssh_bind_accept_fd(bind_, s, fd) == SSH_OK && ssh_handle_key_exchange(s) == SSH_OK)
                converse(s);
            ssh_disconnect(s);
            ssh_free(s);
        }
    }

    void converse(ssh_session s) {
        {
            std::lock_guard lock(mu_);
            // Starting afresh per connection keeps the rounds of an earlier dial, such as the one
            // that only learns the fingerprint, out of what answers() returns.
            answers_.clear();
        }
        ssh_set_auth_methods(s, SSH_AUTH_METHOD_INTERACTIVE);
        // Index of the round to ask next. Only a response advances it, so a fresh sign-in request
        // on the same connection gets the current round again, not the first.
        std::size_t round = 0;
        bool allRight = true;
        // Ends when ssh_message_get returns null, that is, when the client has gone or the session
        // timed out.
        while (ssh_message m = ssh_message_get(s)) {
            const bool kbdint = ssh_message_type(m) == SSH_REQUEST_AUTH &&
                                ssh_message_subtype(m) == SSH_AUTH_METHOD_INTERACTIVE;
            if (kbdint && ssh_message_auth_kbdint_is_response(m)) {
                std::vector<std::string> given;
                for (int i = 0; i < ssh_userauth_kbdint_getnanswers(s); ++i) {
                    // Copies the text, since the session's own answer buffers do not outlive the
                    // round.
                    given.emplace_back(ssh_userauth_kbdint_getanswer(s, i));
                    allRight = allRight && given.back() == kPassword;
                }
                // The count has to match as well: without this check a response with no answers to
                // a one-prompt round would pass, as the loop above would compare nothing. For an
                // empty round, 0 == 0 keeps allRight true and an empty list is recorded.
                allRight = allRight && static_cast<int>(given.size()) == rounds_[round];
                {
                    std::lock_guard lock(mu_);
                    answers_.push_back(std::move(given));
                }
                ++round;
            }
            // A response is counted before this choice, so the reply to it is already the next
            // round. With rounds {1, 2}: the request gets one prompt, its response moves round to
            // 1 and gets two prompts, and a response to those would make round 2 and bring success
            // or refusal.
            if (kbdint && round < rounds_.size()) {
                ask(m, rounds_[round]);
            } else if (kbdint && allRight) {
                ssh_message_auth_reply_success(m, 0);
            } else {
                // Takes wrong answers, other sign-in methods and, after sign-in, the channel
                // requests; the default reply refuses them.
                ssh_message_auth_set_methods(m, SSH_AUTH_METHOD_INTERACTIVE);
                ssh_message_reply_default(m);
            }
            ssh_message_free(m);
        }
    }

    // Sends one request with the given number of prompts; for 2 the texts are "Password: " and
    // "Verification code 1: ". Zero prompts is a valid request that the client has to answer with
    // an empty response.
    static void ask(ssh_message m, int prompts) {
        std::vector<std::string> texts;
        for (int i = 0; i < prompts; ++i)
            texts.push_back(i == 0 ? "Password: "
                                   : "Verification code " + std::to_string(i) + ": ");
        // Collected only once texts is complete: growing that vector moves its strings, and
        // pointers taken earlier could dangle.
        std::vector<const char*> ptrs;
        for (auto& t : texts)
            ptrs.push_back(t.c_str());
        // Zero means the typed answer is not to be echoed, one flag per prompt.
        std::vector<char> echo(static_cast<std::size_t>(prompts), 0);
        ssh_message_auth_interactive_request(m, "", "", static_cast<unsigned>(prompts), ptrs.data(),
                                             echo.data());
    }

    std::vector<int> rounds_;
    int listen_ = -1;
    int port_ = 0;
    ssh_bind bind_ = nullptr;
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::vector<std::string>> answers_;
};

struct roundsCase {
    const char* name;
    // Prompts per request, in order; {0, 1} is an empty request followed by one with a single
    // prompt.
    std::vector<int> rounds;
    const char* message;   // the dial's failure once the key is confirmed
    std::size_t answered;  // rounds the client answered, each with the password in every prompt
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failures instead
// of the raw bytes of the struct.
void PrintTo(const roundsCase& c, std::ostream* os) {
    *os << c.name;
}

class KeyboardInteractiveRounds : public ::testing::TestWithParam<roundsCase> {
  protected:
    static void SetUpTestSuite() { simnas::up(); }
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/qv-kbdint-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    qv::Result<qv::RemotePtr> dial(int port, std::string fingerprint) {
        qv::connectionInput in;
        in.Platform = "ugreen";
        in.Host = kHostSide;
        in.Port = port;
        in.User = "qvadmin";
        in.Password = qv::Secret(kPassword);
        in.Fingerprint = std::move(fingerprint);
        return qv::dialNAS(Context::withTimeout(Context::background(), 60s), in,
                           (dir_ / "known_hosts").string());
    }

    std::filesystem::path dir_;
};

TEST_P(KeyboardInteractiveRounds, OnlyOnePromptPerRequestIsAnswered) {
    const roundsCase& c = GetParam();
    // Both dials below must reach this one server, because its host key is generated on
    // construction and the fingerprint from the first dial fits no other instance.
    kbdintServer server(c.rounds);
    auto first = dial(server.port(), "");
    ASSERT_FALSE(first);
    // Without a confirmed fingerprint the dial has to stop at the trust question, and the error
    // carries the fingerprint for the second dial.
    ASSERT_NE(first.error().trust(), nullptr) << first.error().message();

    auto r = dial(server.port(), first.error().trust()->fingerprint);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    const auto answers = server.answers();
    // Compared before the loop, which indexes c.rounds by the same position. In
    // "PasswordThenTwoPrompts" the count is 1: the single prompt was answered, the double one was
    // not.
    ASSERT_EQ(answers.size(), c.answered);
    for (std::size_t i = 0; i < answers.size(); ++i)
        EXPECT_EQ(answers[i], std::vector<std::string>(c.rounds[i], kPassword)) << "round " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Servers, KeyboardInteractiveRounds,
    ::testing::Values(
        // Signed in: the refused command channel then fails the privilege check.
        roundsCase{"OnePrompt", {1}, kPrivilegeText, 1},
        roundsCase{"EmptyRoundThenOnePrompt", {0, 1}, kPrivilegeText, 2},
        roundsCase{"TwoPromptsAtOnce", {2}, kSignInText, 0},
        roundsCase{"PasswordThenTwoPrompts", {1, 2}, kSignInText, 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
