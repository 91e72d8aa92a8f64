// Parts of the command channel that need no NAS: the sudo wrapper (its exact text, and its
// boundary handling run by local shells), the output cap and the local-network grace loop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/shell.hpp"
#include "nas/limited_writer.hpp"
#include "nas/permission_grace.hpp"
#include "nas/sudo.hpp"

namespace {

using namespace std::chrono_literals;

// Has the shape that sudoStreamCommand generates, 9 characters of prefix plus 64 hex digits, but
// fixed so that the expected text and the inputs below can be spelled out.
const std::string kBoundary = "qv-input-" + std::string(64, '0');

// The text is quoted in layers: each single quote becomes '"'"', and the inner command passes
// through this twice. A quote around x therefore grows to 5 characters for the inner sh and to 17
// for the outer one, since its 3 single quotes become 5 each and its 2 double quotes stay.
TEST(SudoWrapper, ExactText) {
    EXPECT_EQ(
        qv::sudoStreamCommandWith("echo 'x'", kBoundary),
        "sudo -S -p '' sh -c 'qv_installer_boundary_found=0; while IFS= read -r "
        "qv_installer_line; do if [ \"$qv_installer_line\" = "
        "'\"'\"'qv-input-0000000000000000000000000000000000000000000000000000000000000000'\"'\"' "
        "]; then qv_installer_boundary_found=1; break; fi; done; unset qv_installer_line; [ "
        "\"$qv_installer_boundary_found\" = 1 ] || exit 32; sh -c "
        "'\"'\"'echo '\"'\"'\"'\"'\"'\"'\"'\"'x'\"'\"'\"'\"'\"'\"'\"'\"''\"'\"''");
}

// The same command twice must give different boundaries. The length 73 is the 9 characters of
// "qv-input-" plus 64 lowercase hex digits, which is why the digit search starts at 9.
TEST(SudoWrapper, FreshBoundaryPerCommand) {
    auto a = qv::sudoStreamCommand("true");
    auto b = qv::sudoStreamCommand("true");
    EXPECT_EQ(a.boundary.size(), 73u);
    EXPECT_EQ(a.boundary.rfind("qv-input-", 0), 0u);
    EXPECT_EQ(a.boundary.find_first_not_of("0123456789abcdef", 9), std::string::npos);
    EXPECT_NE(a.boundary, b.boundary);
    EXPECT_NE(a.command.find(a.boundary), std::string::npos);
}

// Runs the wrapper's root shell part locally (sudo itself left out) with the given shell.
class WrapperInShells : public ::testing::TestWithParam<const char*> {
  protected:
    void SetUp() override {
        // mkdtemp fills in the X characters in place, so the template has to be a writable array.
        char tmpl[] = "/tmp/qv-sudo-wrap-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Returns {exit status, output}.
    std::pair<int, std::string> run(const std::string& command, const std::string& input) {
        std::string wrapped = qv::sudoStreamCommandWith(command, kBoundary);
        // Cutting off this prefix leaves the quoted script as a single shell word, ready to follow
        // another shell's -c. The parameter itself is not quoted, so "/bin/busybox ash" splits
        // into program and applet.
        const std::string prefix = "sudo -S -p '' sh -c ";
        EXPECT_EQ(wrapped.rfind(prefix, 0), 0u);
        std::string script = std::string(GetParam()) + " -c " + wrapped.substr(prefix.size());
        // The temporary stream is destroyed at the end of this statement, so the input is flushed
        // and closed before the shell opens it.
        std::ofstream(dir_ / "in", std::ios::binary) << input;
        // Standard error goes into the same file, so a complaint from a shell also breaks the
        // comparisons of the output.
        std::string line = script + " <" + qv::shellQuote((dir_ / "in").string()) + " >" +
                           qv::shellQuote((dir_ / "out").string()) + " 2>&1";
        int st = std::system(line.c_str());
        std::ifstream f(dir_ / "out", std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        // -1 stands for a shell that did not exit normally, which no expected status can match.
        return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, ss.str()};
    }
    std::filesystem::path dir_;
};

TEST_P(WrapperInShells, InputAfterTheBoundaryArrivesUnchanged) {
    // The input repeats the boundary line: only the first one ends the preamble.
    const std::string data =
        kBoundary + "\nline\n" + std::string("\0\x01\xff", 3) + "\r\n" + kBoundary + "\nend";
    // The password line holds a quote and a dollar sign, but the wrapper only compares it with the
    // boundary. The data ends without a newline and holds a NUL, so bytes lost or changed while
    // the shell reads the preamble show up in the output.
    auto [status, out] = run("cat", "Pa'ss w$rd\n" + kBoundary + "\n" + data);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, data);
}

// When sudo asks for no password, its line is still first in the input, and the loop must drop it.
// Nothing follows the boundary, so cat copies nothing and only "done" appears.
TEST_P(WrapperInShells, PasswordLineLeftBySudoIsSkipped) {
    auto [status, out] = run("cat; echo done", "unread-password\n" + kBoundary + "\n");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, "done\n");
}

// The loop runs to the end of the input without a match, the flag stays 0 and the wrapper exits
// with 32. The empty output proves that echo did not run.
TEST_P(WrapperInShells, MissingBoundaryStopsBeforeTheCommand) {
    auto [status, out] = run("echo ran", "password\nqv-input-other\n");
    EXPECT_EQ(status, 32);
    EXPECT_EQ(out, "");
}

// The value holds characters that a shell would expand or remove if one quoting layer were lost.
// The command's 7 must come out as the wrapper's own status.
TEST_P(WrapperInShells, StatusAndQuotedValuesPassThrough) {
    const std::string value = "a'b \"c\" $HOME `x` \\";
    auto [status, out] =
        run("printf '%s' " + qv::shellQuote(value) + "; exit 7", "pw\n" + kBoundary + "\n");
    EXPECT_EQ(status, 7);
    EXPECT_EQ(out, value);
}

// Looked up by index, so the order and number must match the Values list below. The paths cannot
// serve as names because gtest accepts only letters, digits and underscores there.
std::string shellName(const ::testing::TestParamInfo<const char*>& info) {
    static const char* const names[] = {"sh", "bash", "dash", "busybox_ash"};
    return names[info.index];
}

INSTANTIATE_TEST_SUITE_P(Shells, WrapperInShells,
                         ::testing::Values("/bin/sh", "/bin/bash", "/bin/dash", "/bin/busybox ash"),
                         shellName);

TEST(LimitedWriter, KeepsTheFirstBytesAndNeverWritesShort) {
    qv::limitedWriter w(10);
    EXPECT_EQ(w.Write("abcd"), 4u);
    // Only 6 of these 12 bytes still fit under the cap of 10, yet the full length is reported, so
    // a caller does not take the cut for a failed write.
    EXPECT_EQ(w.Write("efghijklmnop"), 12u);
    EXPECT_EQ(w.Write("q"), 1u);
    EXPECT_EQ(w.contents(), "abcdefghij");
}

TEST(LimitedWriter, ConcurrentWritersStayWithinTheCap) {
    qv::limitedWriter w(1000);
    std::vector<std::thread> ts;
    for (char c : {'a', 'b', 'c', 'd'}) {
        ts.emplace_back([&w, c] {
            for (int i = 0; i < 100; ++i)
                w.Write(std::string(7, c));
        });
    }
    for (auto& t : ts)
        t.join();
    std::string out = w.contents();
    // The threads offer 4 * 100 * 7 = 2800 bytes, so the cap is certain to be reached. 1000 is 142
    // whole writes (994 bytes) plus 6 bytes of a cut one, which the loop leaves out.
    ASSERT_EQ(out.size(), 1000u);
    // Writes land whole or cut only at the cap.
    for (std::size_t i = 0; i + 7 <= 994; i += 7) {
        EXPECT_EQ(out.substr(i, 7), std::string(7, out[i])) << i;
    }
}

TEST(LimitedWriter, DefaultCapIsFourMebibytes) {
    qv::limitedWriter w;
    std::string chunk(1 << 20, 'x');
    // Five chunks of 1 MiB are offered and four are kept.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(w.Write(chunk), chunk.size());
    EXPECT_EQ(w.contents().size(), 4194304u);
}

// Plays back the listed errors in order and repeats the last one from then on; the list must not
// be empty. The atomic counter makes it uncopyable, so the tests pass it with std::ref and read
// the count afterwards.
struct scriptedAttempts {
    std::vector<int> errnos;  // 0: success
    std::atomic<int> calls{0};
    qv::Result<qv::uniqueFd> operator()(const qv::Context&) {
        int i = calls++;
        int e = errnos[std::min<std::size_t>(i, errnos.size() - 1)];
        // Success needs a real descriptor that uniqueFd can own and close, so standard input is
        // duplicated.
        if (e == 0)
            return qv::uniqueFd(::dup(0));
        // The number, counted from 0, lets a test tell which attempt's error came back.
        return std::unexpected(qv::Error::system(e, "attempt " + std::to_string(i)));
    }
};

TEST(PermissionGrace, OtherErrorsFailAtOnce) {
    for (int e : {ECONNREFUSED, ETIMEDOUT, ECONNRESET}) {
        scriptedAttempts a{{e}};
        // The 10s window leaves ample room for retries, so a single call shows that the error
        // itself ended the loop.
        auto r = qv::connectWithPermissionGrace(qv::Context::background(), std::ref(a), 10s, 1s);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().systemError(), e);
        EXPECT_EQ(a.calls, 1);
    }
}

TEST(PermissionGrace, PermissionErrorsAreRetriedUntilSuccess) {
    scriptedAttempts a{{EHOSTUNREACH, ENETUNREACH, EACCES, EPERM, 0}};
    auto r = qv::connectWithPermissionGrace(qv::Context::background(), std::ref(a), 10s, 10ms);
    ASSERT_TRUE(r);
    EXPECT_GE(r->get(), 0);
    // Four permission errors and then the success: each kind of error in the list was retried.
    EXPECT_EQ(a.calls, 5);
}

TEST(PermissionGrace, PersistentPermissionErrorEndsWithTheWindow) {
    scriptedAttempts a{{EHOSTUNREACH}};
    auto r = qv::connectWithPermissionGrace(qv::Context::background(), std::ref(a), 300ms, 20ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().systemError(), EHOSTUNREACH);
    // The error returned is that of the last attempt, unchanged: after n calls its message ends in
    // n - 1.
    EXPECT_EQ(r.error().message(), "attempt " + std::to_string(a.calls - 1));
    EXPECT_GT(a.calls, 2);
}

// The cancel after 100ms falls into the 1s pause after the first attempt. The result must be the
// cancellation, not the EHOSTUNREACH seen before it, and no second attempt may follow.
TEST(PermissionGrace, CallersEndDuringTheWaitIsReturned) {
    qv::Context ctx = qv::Context::withCancel(qv::Context::background());
    scriptedAttempts a{{EHOSTUNREACH}};
    std::thread t([&] {
        std::this_thread::sleep_for(100ms);
        ctx.cancel();
    });
    auto r = qv::connectWithPermissionGrace(ctx, std::ref(a), 45s, 1s);
    t.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(qv::ErrorKind::Cancelled));
    EXPECT_EQ(a.calls, 1);

    // A deadline behaves the same way: it passes long before the 45s window, and its own error
    // replaces the last ENETUNREACH.
    qv::Context shortCtx = qv::Context::withTimeout(qv::Context::background(), 100ms);
    scriptedAttempts b{{ENETUNREACH}};
    auto d = qv::connectWithPermissionGrace(shortCtx, std::ref(b), 45s, 30ms);
    ASSERT_FALSE(d);
    EXPECT_TRUE(d.error().is(qv::ErrorKind::DeadlineExpired));
}

}  // namespace
