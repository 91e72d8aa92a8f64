// The built assistant as a user starts it: exit statuses of the command line, serving on a
// fixed port, the browser launch through the launch page, quit, and no output of its own (above
// all no session token, on no command line either).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_exchange.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testhttp::connectTo;
using testhttp::freePort;

// Cuts at the first blank line: for "HTTP/1.1 200 OK\r\n\r\n{}" the separator is at 15, so the
// body starts at 19. An answer without a blank line gives an empty string, just like an empty
// body.
std::string body(const std::string& answer) {
    auto p = answer.find("\r\n\r\n");
    return p == std::string::npos ? std::string() : answer.substr(p + 4);
}

// A started assistant with its output captured.
class assistant {
  public:
    assistant(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
              const std::vector<std::string>& unset = {}) {
        int out[2], err[2];
        EXPECT_EQ(::pipe(out), 0);
        EXPECT_EQ(::pipe(err), 0);
        std::vector<std::string> envText;
        for (char** e = environ; *e; ++e) {
            std::string entry(*e);
            std::string name = entry.substr(0, entry.find('='));
            if (env.contains(name) || std::ranges::find(unset, name) != unset.end())
                continue;
            envText.push_back(entry);
        }
        for (auto& [k, v] : env)
            envText.push_back(k + "=" + v);
        // The network search stays off the machine's networks unless a test asks otherwise.
        if (!env.contains("QV_NETWORK_SEARCH")) {
            std::erase_if(envText,
                          [](const std::string& e) { return e.starts_with("QV_NETWORK_SEARCH="); });
            envText.push_back("QV_NETWORK_SEARCH=off");
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            ::close(out[0]);
            ::close(err[0]);
            std::vector<char*> argv{const_cast<char*>(QV_ASSISTANT)};
            for (auto& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            std::vector<char*> envp;
            for (auto& e : envText)
                envp.push_back(e.data());
            envp.push_back(nullptr);
            ::execve(QV_ASSISTANT, argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
        reader_ = std::thread([this] { collect(); });
    }
    ~assistant() {
        if (!exited_) {
            ::kill(pid_, SIGKILL);
            waitExit(60s);
        }
        if (reader_.joinable())
            reader_.join();
    }

    // The exit status, or none when the process still runs after the time.
    std::optional<int> waitExit(std::chrono::steady_clock::duration limit) {
        // Polls every 10 ms until the limit. The limit covers the process only: the join after it
        // lasts until every holder of the pipes' write ends has closed them. Once a status has
        // been returned the process is reaped, and a further call would find nothing and return
        // none.
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                // From here on the process id may be reused by the system, so the destructor must
                // not signal it.
                exited_ = true;
                if (reader_.joinable())
                    reader_.join();
                // Death by a signal is reported as a shell does, for example 128 + 15 = 143 for
                // SIGTERM, so it cannot pass for a clean exit with 0.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }
    pid_t pid() const { return pid_; }
    // Output so far; complete once the process has ended.
    const std::string& out() const { return outText_; }
    const std::string& err() const { return errText_; }

  private:
    // Runs on the reader thread. Both pipes are watched together, so the child cannot block on a
    // full one while the other is being read.
    void collect() {
        pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        int open = 2;
        while (open > 0) {
            if (::poll(fds, 2, -1) < 0)
                break;
            for (int i = 0; i < 2; ++i) {
                // poll ignores entries with a negative descriptor, so a finished pipe stays in the
                // array and is skipped here. POLLHUP counts as readable because the end of a pipe
                // may be reported without POLLIN.
                if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                    continue;
                char buf[4096];
                ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                // Data still in the pipe is returned before the end is, so closing at 0 loses
                // nothing.
                if (n <= 0) {
                    ::close(fds[i].fd);
                    fds[i].fd = -1;
                    --open;
                } else {
                    (i == 0 ? outText_ : errText_).append(buf, static_cast<std::size_t>(n));
                }
            }
        }
    }
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    // Set once waitpid has reaped the process; tells the destructor that there is nothing left to
    // kill.
    bool exited_ = false;
    std::thread reader_;
    std::string outText_, errText_;
};

class Process : public ::testing::Test {
  protected:
    // The process id and the test name in the directory name keep test programs running side by
    // side, and tests within one program, apart.
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("qv-session-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir / "bin");
        fs::create_directories(dir / "home");
        // Needs the bin directory made above, since opening a file for writing does not create its
        // parent.
        writeOpener("");

        env = {{"HOME", (dir / "home").string()},
               {"PATH", (dir / "bin").string() + ":" + std::string(std::getenv("PATH"))}};
    }
    void TearDown() override { fs::remove_all(dir); }

    // A browser opener that records what it was given instead of opening it: every argument
    // (file "args"), the mode of the launch page it names ("mode") and the page address the
    // launch page forwards to ("url"). Then it runs more (a stand-in browser, say).
    void writeOpener(const std::string& more) {
        // The order of the script matters: args and mode are written first, then more runs, and
        // url comes last. A test that has seen url can therefore read the other records. The
        // address goes to url.tmp and is renamed, so a half-written one is never seen.
        const std::string d = dir.string();
        std::ofstream opener(dir / "bin" / "xdg-open");
        opener << "#!/bin/sh\numask 077\n"
               << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << d << "/args'\n"
               << "page=\"${1#file://}\"\n"
               << "stat -c %a \"$page\" > '" << d << "/mode'\n"
               << more
               << "grep -o 'http://127\\.0\\.0\\.1:[0-9]*/#[0-9a-f]*' \"$page\" | head -n 1 > '"
               << d << "/url.tmp' && mv '" << d << "/url.tmp' '" << d << "/url'\n";
        // The script must be complete and no longer open for writing before it is run; Linux
        // refuses to execute a file that is open for writing.
        opener.close();
        fs::permissions(dir / "bin" / "xdg-open", fs::perms::owner_all);
    }

    // Tries 1000 times with 10 ms between, so it gives up after at least 10 seconds. Each try only
    // connects and closes, without sending a request.
    bool waitListening(std::uint16_t port) {
        for (int i = 0; i < 1000; ++i) {
            int fd = connectTo(port);
            if (fd >= 0) {
                ::close(fd);
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    // An empty first line counts as not there yet: the opener also creates url when its search of
    // the page finds no address.
    std::optional<std::string> waitUrl() {
        for (int i = 0; i < 1000; ++i) {
            std::ifstream in(dir / "url");
            std::string url;
            if (in && std::getline(in, url) && !url.empty())
                return url;
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }

    fs::path dir;
    std::map<std::string, std::string> env;
};

// Wrong flags end with 2 and help with 0, both with text on standard error; a listen address that
// is refused or already in use ends with 1 and prints nothing.
TEST_F(Process, CommandLineFailuresExitWithTheirStatus) {
    const std::uint16_t taken = freePort();
    // Occupies the port for the last case and keeps it until all cases have run.
    int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(taken);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(holder, 1), 0);

    struct {
        std::vector<std::string> args;
        int status;
        const char* stderrStart;  // null: no output at all
    } cases[] = {
        {{"-bogus"}, 2, "flag provided but not defined: -bogus\nUsage of "},
        {{"-listen"}, 2, "flag needs an argument: -listen\nUsage of "},
        {{"-no-open=maybe"}, 2, "invalid boolean value \"maybe\" for -no-open: parse error\n"},
        {{"-h"}, 0, "Usage of "},
        {{"--help"}, 0, "Usage of "},
        {{"-no-open", "-listen", "localhost:0"}, 1, nullptr},
        {{"-no-open", "-listen", "0.0.0.0:0"}, 1, nullptr},
        {{"-no-open", "-listen", "[::1]:0"}, 1, nullptr},
        {{"-no-open", "-listen", "127.0.0.1"}, 1, nullptr},
        {{"-no-open", "-listen", "127.0.0.1:notaport"}, 1, nullptr},
        {{"-no-open", "-listen", "127.0.0.1:" + std::to_string(taken)}, 1, nullptr},
    };
    for (auto& c : cases) {
        assistant p(c.args, env);
        auto status = p.waitExit(60s);
        ASSERT_TRUE(status.has_value()) << c.args.back();
        EXPECT_EQ(*status, c.status) << c.args.back();
        EXPECT_EQ(p.out(), "") << c.args.back();
        // Every case with text must also show the two flag descriptions, even the one whose
        // expected start stops before the usage. The prefixes end at "Usage of ", so the test does
        // not depend on what follows there.
        if (c.stderrStart) {
            EXPECT_TRUE(p.err().starts_with(c.stderrStart)) << c.args.back();
            EXPECT_NE(p.err().find("Assistent ohne Browserstart ausführen"), std::string::npos);
            EXPECT_NE(p.err().find("Lokale Testadresse (nur Loopback)"), std::string::npos);
        } else {
            EXPECT_EQ(p.err(), "") << c.args.back();
        }
    }
    ::close(holder);
}

// Started without $HOME (as some desktops and service managers start programs), the assistant
// takes the home folder from the user database and serves.
TEST_F(Process, WithoutHomeTheUserDatabaseNamesTheHomeFolder) {
    const std::uint16_t port = freePort();
    assistant p({"-no-open", "-listen", "127.0.0.1:" + std::to_string(port)}, {},
                {"HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"});
    ASSERT_TRUE(waitListening(port));
    const std::string host = "127.0.0.1:" + std::to_string(port);
    auto page = testhttp::exchange(
        port, "GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n"));  // serving, so signals are watched
    ASSERT_EQ(::kill(p.pid(), SIGTERM), 0);
    EXPECT_EQ(p.waitExit(60s), 0);
    EXPECT_EQ(p.out() + p.err(), "");
}

// With no folder that can hold the launch page (the home folder and the configuration folder are
// no folders, there is no runtime folder), no browser can reach the page: the assistant says so
// in one line without the token and ends, and nothing listens.
TEST_F(Process, WithoutAnyFolderForTheLaunchPageItSaysSoAndEnds) {
    std::ofstream(dir / "not-a-folder") << "a file";
    const std::uint16_t port = freePort();
    assistant p({"-listen", "127.0.0.1:" + std::to_string(port)},
                {{"HOME", (dir / "not-a-folder").string()},
                 {"XDG_CONFIG_HOME", (dir / "not-a-folder").string()},
                 {"PATH", env["PATH"]}},
                {"XDG_RUNTIME_DIR"});
    EXPECT_EQ(p.waitExit(30s), 1);
    EXPECT_EQ(p.out(), "");
    EXPECT_EQ(std::ranges::count(p.err(), '\n'), 1) << p.err();
    EXPECT_TRUE(p.err().ends_with("\n"));
    EXPECT_NE(p.err().find("Startseite"), std::string::npos) << p.err();
    EXPECT_FALSE(std::regex_search(p.err(), std::regex("[0-9a-f]{64}"))) << "a token";
    EXPECT_FALSE(fs::exists(dir / "args")) << "no browser";
    EXPECT_EQ(connectTo(port), -1);
}

TEST_F(Process, OpensTheBrowserServesAndQuits) {
    const std::uint16_t port = freePort();
    const std::string host = "127.0.0.1:" + std::to_string(port);
    assistant p({"-listen", host}, env);
    auto url = waitUrl();
    ASSERT_TRUE(url.has_value());
    const std::string prefix = "http://" + host + "/#";
    // Must hold before the token is cut off by the length of the prefix.
    ASSERT_TRUE(url->starts_with(prefix));
    const std::string token = url->substr(prefix.size());
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}")));  // never printed
    ASSERT_TRUE(waitListening(port));

    auto page = testhttp::exchange(
        port, "GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n"));
    auto status =
        testhttp::exchange(port, "GET /api/status HTTP/1.1\r\nHost: " + host +
                                     "\r\nAuthorization: " + testhttp::bearerHeader(token) +
                                     "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(nlohmann::json::parse(body(status), nullptr, false)["running"], false);

    // The declared length 2 matches the body "{}". The request carries both the token and an
    // Origin equal to the page's own address.
    auto quit = testhttp::exchange(port, "POST /api/quit HTTP/1.1\r\nHost: " + host +
                                             "\r\nAuthorization: " + testhttp::bearerHeader(token) +
                                             "\r\nOrigin: http://" + host +
                                             "\r\nContent-Length: 2\r\n\r\n{}");
    EXPECT_TRUE(quit.starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(body(quit), "{\"closed\":true}\n");
    EXPECT_EQ(p.waitExit(60s), 0);
    EXPECT_EQ(p.out(), "");
    EXPECT_EQ(p.err(), "");
    const bool tokenInOutput = (p.out() + p.err()).find(token) != std::string::npos;
    EXPECT_FALSE(tokenInOutput);
}

TEST_F(Process, NoOpenStartsNoBrowserAndPrintsNothing) {
    const std::uint16_t port = freePort();
    const std::string host = "127.0.0.1:" + std::to_string(port);
    assistant p({"-no-open", "-listen", host}, env);
    ASSERT_TRUE(waitListening(port));
    auto status = testhttp::exchange(
        port, "GET /api/status HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    // Without an opener the test has no token to send. The API must refuse such a request, while
    // the page itself is served without one.
    EXPECT_TRUE(status.starts_with("HTTP/1.1 401 Unauthorized\r\n"));
    auto page = testhttp::exchange(
        port, "GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_FALSE(fs::exists(dir / "url"));
    // A short wait that returns none is the proof that the process is still running.
    EXPECT_FALSE(p.waitExit(200ms).has_value());  // still serving
    EXPECT_EQ(p.out(), "");
    EXPECT_EQ(p.err(), "");
}

// True when a new listener can take the port.
bool portFree(std::uint16_t port) {
    // SO_REUSEADDR lets the bind succeed although closed connections of an ended assistant may
    // linger in TIME_WAIT; a socket still listening on the port makes it fail all the same. The
    // probe is closed again, so the port stays usable afterwards.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok =
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
    ::close(fd);
    return ok;
}

// The descriptors a process holds, by number.
std::vector<int> openDescriptors(pid_t pid) {
    std::vector<int> out;
    // With the error code a directory that cannot be opened gives an empty list instead of an
    // exception.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
        out.push_back(std::stoi(e.path().filename().string()));
    // The order of directory entries is not defined; sorting by number allows a direct comparison
    // with {0, 1, 2}.
    std::ranges::sort(out);
    return out;
}

// Tells a missing file (none) from an empty one (empty string), which the polling loops rely on.
std::optional<std::string> readWhole(const fs::path& p) {
    std::ifstream in(p);
    if (!in)
        return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A command's output and exit status when run by another local user (nobody, through runuser);
// none where that cannot be done here (not root, or no runuser).
struct otherUser {
    int status = -1;
    std::string output;
};
std::optional<otherUser> runAsNobody(const std::string& script) {
    if (::geteuid() != 0 || std::system("command -v runuser >/dev/null 2>&1") != 0)
        return std::nullopt;
    // The script passes through the shell of popen first and must reach the inner sh -c as one
    // argument. Each single quote closes the quoting, adds a quoted quote and opens it again: it's
    // becomes 'it'"'"'s'.
    std::string quoted = "'";
    for (char c : script)
        quoted += c == '\'' ? std::string("'\"'\"'") : std::string(1, c);
    quoted += "'";
    FILE* p = ::popen(("runuser -u nobody -- sh -c " + quoted + " 2>/dev/null").c_str(), "r");
    if (!p)
        return std::nullopt;
    otherUser out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.output.append(buf, n);
    const int status = ::pclose(p);
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

// Every process's command line, its arguments separated by blanks, one process a line.
std::string allCommandLines() {
    std::string out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        std::ifstream in(e.path() / "cmdline", std::ios::binary);
        // Skips entries of /proc that are not processes, and processes that ended during the walk.
        if (!in)
            continue;
        std::string line(std::istreambuf_iterator<char>(in), {});
        // The kernel separates arguments with null bytes, so "sleep" and "300" become "sleep 300
        // ".
        std::ranges::replace(line, '\0', ' ');
        out += line + "\n";
    }
    return out;
}

// The opener is given the address of a launch page in the home folder, never the token: a
// browser it starts keeps its address on its command line for its whole life, and every local
// user can read command lines. The page is the owner's alone and goes at the first API request.
TEST_F(Process, TheTokenReachesTheBrowserOnlyThroughAnOwnerOnlyLaunchPage) {
    const fs::path browserPid = dir / "browser.pid";
    writeOpener(
        "python3 -c 'import time; time.sleep(300)' stand-in-browser \"$1\" &\n"
        "echo $! > '" +
        browserPid.string() + ".tmp'\nmv '" + browserPid.string() + ".tmp' '" +
        browserPid.string() + "'\n");
    // Another user may look into the home folder: only the file's own mode keeps it out.
    fs::permissions(dir, fs::perms(0755));
    fs::permissions(dir / "home", fs::perms(0755));
    const std::uint16_t port = freePort();
    const std::string host = "127.0.0.1:" + std::to_string(port);
    assistant p({"-listen", host}, env);
    auto url = waitUrl();
    ASSERT_TRUE(url.has_value());
    const std::string prefix = "http://" + host + "/#";
    ASSERT_TRUE(url->starts_with(prefix));
    const std::string token = url->substr(prefix.size());
    ASSERT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}")));
    std::optional<std::string> pidText;
    // The opener writes this file before url, so it is normally found at the first try.
    for (int i = 0; i < 1000 && !pidText; ++i) {
        pidText = readWhole(browserPid);
        if (!pidText)
            std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(pidText.has_value());
    struct killOnExit {
        pid_t pid;
        ~killOnExit() { ::kill(pid, SIGKILL); }
    } browserGuard{std::stoi(*pidText)};

    const std::string args = readWhole(dir / "args").value_or("");
    // The opener writes one line for each argument. The check also guarantees a non-empty text, so
    // taking one character off below cannot underflow.
    ASSERT_EQ(std::ranges::count(args, '\n'), 1) << "exactly one argument";
    const std::string arg = args.substr(0, args.size() - 1);
    EXPECT_EQ(arg.find(token), std::string::npos) << "the token is on the opener's command line";
    const std::string homeURL = "file://" + (dir / "home").string() + "/";
    ASSERT_TRUE(arg.starts_with(homeURL));
    const fs::path page = dir / "home" / arg.substr(homeURL.size());
    EXPECT_EQ(page.parent_path(), dir / "home") << "directly in the home folder";
    EXPECT_FALSE(page.filename().string().starts_with("."));
    EXPECT_EQ(page.extension(), ".html");
    // Recorded by the opener as it ran, so this is the mode the page had when the browser would
    // have read it.
    EXPECT_EQ(readWhole(dir / "mode"), "600\n");
    // The page must still be there before any API request; otherwise its absence further down
    // would prove nothing.
    ASSERT_TRUE(fs::exists(page));

    EXPECT_NE(allCommandLines().find("stand-in-browser"), std::string::npos);
    EXPECT_EQ(allCommandLines().find(token), std::string::npos);
    if (auto cat = runAsNobody("cat '" + page.string() + "'")) {
        EXPECT_NE(cat->status, 0);
        EXPECT_EQ(cat->output.find(token), std::string::npos) << "another user read the page";
        auto lines =
            runAsNobody("for f in /proc/[0-9]*/cmdline; do tr '\\000' ' ' < \"$f\"; echo; done");
        ASSERT_TRUE(lines.has_value());
        EXPECT_NE(lines->output.find("stand-in-browser"), std::string::npos)
            << "another user can read command lines here";
        EXPECT_EQ(lines->output.find(token), std::string::npos)
            << "another user found the token on a command line";
    } else {
        std::cout << "[ NOTE     ] not root or no runuser: the look as another user is left out\n";
    }

    ASSERT_TRUE(waitListening(port));
    auto status =
        testhttp::exchange(port, "GET /api/status HTTP/1.1\r\nHost: " + host + "\r\n" +
                                     testhttp::authorization(token) + "Connection: close\r\n\r\n");
    EXPECT_TRUE(status.starts_with("HTTP/1.1 200 OK\r\n"));
    // Checked after the answer has arrived, so the removal must be done by the time the first API
    // request is answered.
    EXPECT_FALSE(fs::exists(page)) << "the first API request removes the launch page";
    ASSERT_EQ(::kill(p.pid(), SIGTERM), 0);
    EXPECT_EQ(p.waitExit(60s), 0);
}

// Without any API request the launch page goes when the assistant ends; with -no-open none is
// made at all.
TEST_F(Process, LaunchPageGoesAtTheEndAndNoOpenMakesNone) {
    for (int sig : {SIGTERM, SIGHUP}) {
        // Otherwise waitUrl would return at once with the address left by the previous round.
        fs::remove(dir / "url");
        const std::uint16_t port = freePort();
        const std::string host = "127.0.0.1:" + std::to_string(port);
        assistant p({"-listen", host}, env);
        ASSERT_TRUE(waitUrl().has_value());
        ASSERT_TRUE(waitListening(port));
        // Exactly one entry, the launch page. waitListening only connects, so no API request has
        // removed it yet.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir / "home"), {}), 1) << sig;
        ASSERT_EQ(::kill(p.pid(), sig), 0);
        EXPECT_EQ(p.waitExit(60s), 0) << sig;
        EXPECT_TRUE(fs::is_empty(dir / "home")) << sig;
    }
    // The earlier rounds left this record; only once it is gone does its absence at the end show
    // that no opener ran.
    fs::remove(dir / "args");
    const std::uint16_t port = freePort();
    assistant p({"-no-open", "-listen", "127.0.0.1:" + std::to_string(port)}, env);
    ASSERT_TRUE(waitListening(port));
    EXPECT_TRUE(fs::is_empty(dir / "home"));
    EXPECT_FALSE(fs::exists(dir / "args"));
}

// A home folder that others can write is passed over for the user's own runtime folder: there
// another user could rename the page and plant one of their own before the browser reads it.
TEST_F(Process, AHomeFolderOthersCanWriteGetsNoLaunchPage) {
    fs::create_directory(dir / "run");
    fs::permissions(dir / "run", fs::perms::owner_all);
    fs::permissions(dir / "home", fs::perms::all);
    env["XDG_RUNTIME_DIR"] = (dir / "run").string();
    const std::uint16_t port = freePort();
    assistant p({"-listen", "127.0.0.1:" + std::to_string(port)}, env);
    ASSERT_TRUE(waitUrl().has_value());
    const std::string args = readWhole(dir / "args").value_or("");
    EXPECT_TRUE(args.starts_with("file://" + (dir / "run").string() + "/quorvia-helper-start-"))
        << args;
    EXPECT_TRUE(fs::is_empty(dir / "home"));
    ASSERT_EQ(::kill(p.pid(), SIGTERM), 0);
    EXPECT_EQ(p.waitExit(60s), 0);
    EXPECT_TRUE(fs::is_empty(dir / "run")) << "the page goes at the end";
}

// An opener that starts a browser which lives on (as xdg-open does when no browser runs yet):
// the browser gets nothing of the assistant but standard input, output and error, and after
// quit the port is free for a new assistant at once.
TEST_F(Process, BrowserStartedByTheOpenerHoldsNothingOfTheAssistant) {
    const fs::path browserPid = dir / "browser.pid";
    // A process started with & inherits the descriptors of the opener's shell, so whatever the
    // assistant passed on would show up in it.
    writeOpener("sleep 300 &\necho $! > '" + browserPid.string() + ".tmp'\nmv '" +
                browserPid.string() + ".tmp' '" + browserPid.string() + "'\n");
    const std::uint16_t port = freePort();
    const std::string host = "127.0.0.1:" + std::to_string(port);
    assistant p({"-listen", host}, env);
    auto url = waitUrl();
    ASSERT_TRUE(url.has_value());
    const std::string token = url->substr(std::string("http://" + host + "/#").size());
    std::optional<std::string> pidText;
    for (int i = 0; i < 1000 && !pidText; ++i) {
        pidText = readWhole(browserPid);
        if (!pidText)
            std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(pidText.has_value());
    const pid_t browser = std::stoi(*pidText);
    struct killOnExit {
        pid_t pid;
        ~killOnExit() { ::kill(pid, SIGKILL); }
    } browserGuard{browser};

    // The assistant itself starts with more than these three, because the original write ends of
    // the output pipes stay open across its execve. The list therefore shows that they were not
    // handed on either.
    EXPECT_EQ(openDescriptors(browser), (std::vector<int>{0, 1, 2}));

    ASSERT_TRUE(waitListening(port));
    auto quit = testhttp::exchange(port, "POST /api/quit HTTP/1.1\r\nHost: " + host +
                                             "\r\nAuthorization: " + testhttp::bearerHeader(token) +
                                             "\r\nOrigin: http://" + host +
                                             "\r\nContent-Length: 2\r\n\r\n{}");
    EXPECT_TRUE(quit.starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(p.waitExit(60s), 0);
    // Signal 0 delivers nothing and only checks that the process exists. The port check below
    // needs a living browser, since an inherited listening socket would keep the port taken.
    ASSERT_EQ(::kill(browser, 0), 0);  // the browser still runs
    EXPECT_TRUE(portFree(port));
    EXPECT_EQ(connectTo(port), -1);

    assistant again({"-no-open", "-listen", host}, env);
    EXPECT_TRUE(waitListening(port));
    // Still running after the wait, so the new assistant did take the port and did not end with
    // status 1.
    EXPECT_FALSE(again.waitExit(200ms).has_value());
}

// A request whose body stalls holds its connection for a limited time only, and a crowd of
// them neither blocks the page nor keeps the assistant from ending.
TEST_F(Process, StalledBodiesEndAndThePageKeepsAnswering) {
    const std::uint16_t port = freePort();
    const std::string host = "127.0.0.1:" + std::to_string(port);
    assistant p({"-no-open", "-listen", host}, env);
    ASSERT_TRUE(waitListening(port));

    // Announces 1000000 bytes, far more than is sent below, so each of these bodies stays
    // incomplete.
    const std::string head =
        "POST /api/connect HTTP/1.1\r\nHost: " + host +
        "\r\nContent-Type: application/json\r\nContent-Length: 1000000\r\n\r\n";
    // Half of them stop after more than the assistant reads of a body (it answers at once),
    // half after less (it waits for the stall limit, or drops them to make room).
    std::vector<int> stalled;
    for (int i = 0; i < 100; ++i) {
        int fd = connectTo(port);
        ASSERT_GE(fd, 0);
        // Odd numbers send 100000 bytes and even ones 1000, which makes 50 connections of each
        // kind. MSG_NOSIGNAL is needed because the assistant may already have closed its end; a
        // plain write could then kill the test program with SIGPIPE.
        const std::string part(i % 2 ? 100000 : 1000, ' ');
        (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        (void)::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
        stalled.push_back(fd);
    }
    // With this receive limit a page that does not answer makes the read fail after 30 seconds
    // instead of hanging the test.
    timeval tv{30, 0};
    for (int i = 0; i < 3; ++i) {
        int fd = connectTo(port);
        ASSERT_GE(fd, 0);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        const std::string get = "GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
        (void)!::write(fd, get.data(), get.size());
        // Zeroed and read one byte short, so the text is always terminated. The 31 bytes leave
        // room for the 17 of the expected status line.
        char buf[32] = {};
        EXPECT_GT(::read(fd, buf, sizeof buf - 1), 0);
        EXPECT_TRUE(std::string(buf).starts_with("HTTP/1.1 200 OK\r\n"));
        ::close(fd);
    }
    // Every stalled connection is ended by the assistant (the newest after the stall limit).
    for (int fd : stalled) {
        pollfd pf{fd, POLLIN, 0};
        bool ended = false;
        // Each connection gets its own 60 seconds, counted from when its turn comes.
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (!ended && std::chrono::steady_clock::now() < until) {
            if (::poll(&pf, 1, 1000) > 0) {
                char buf[4096];
                // An answer may be waiting before the end, so reading goes on until 0 or an error;
                // a reset counts as ended too.
                ended = ::read(fd, buf, sizeof buf) <= 0;
            }
        }
        EXPECT_TRUE(ended);
        ::close(fd);
    }
    // Dropping the stalled connections must not have ended the assistant itself.
    EXPECT_FALSE(p.waitExit(10ms).has_value());
}

// SIGINT, SIGTERM and SIGHUP end an idle assistant as quit does: status 0, nothing printed, the
// port free at once.
TEST_F(Process, SignalsEndAnIdleAssistantLikeQuit) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        const std::uint16_t port = freePort();
        const std::string host = "127.0.0.1:" + std::to_string(port);
        assistant p({"-no-open", "-listen", host}, env);
        ASSERT_TRUE(waitListening(port));
        // An answer shows that start-up is over (the handlers are in place before serving).
        ASSERT_TRUE(testhttp::exchange(
                        port, "GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n")
                        .starts_with("HTTP/1.1 200 OK\r\n"));
        ASSERT_EQ(::kill(p.pid(), sig), 0);
        // Status 0 shows that the signal was handled; an unhandled one would give 128 plus its
        // number, such as 130 for SIGINT.
        EXPECT_EQ(p.waitExit(60s), 0) << sig;
        EXPECT_EQ(p.out() + p.err(), "") << sig;
        EXPECT_TRUE(portFree(port)) << sig;
    }
}

}  // namespace
