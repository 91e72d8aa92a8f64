// Shared pieces of the image tests: scratch folders, a scripted NAS remote, the local HTTPS
// server process and a watcher that tells whether a file was touched.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/unique_fd.hpp"
#include "nas/remote.hpp"

namespace qvtest {

namespace fs = std::filesystem;

// A fresh folder below the system's temporary folder, removed with its content at the end.
class ScratchDir {
  public:
    ScratchDir() {
        std::string tmpl = (fs::temp_directory_path() / "qv-images-test-XXXXXX").string();
        // mkdtemp writes the final name into tmpl itself, which is why path_ is taken from it
        // afterwards.
        if (!::mkdtemp(tmpl.data()))
            throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~ScratchDir() {
        // The error_code overload keeps the destructor from throwing; a folder that cannot be
        // removed is left behind silently.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    // A copy would remove the folder while the other object still uses it.
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const fs::path& path() const { return path_; }
    // Only joins the path; nothing is created.
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

    // Lists the top level only, in no particular order, so sort before comparing with a fixed
    // list.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(path_))
            names.push_back(e.path().filename());
        return names;
    }

  private:
    fs::path path_;
};

// A file with data as a download leaves it: without a name (made at path and unlinked at once),
// open for reading and writing, its position at the end; an invalid descriptor on failure.
inline qv::uniqueFd unnamedFileWith(const std::string& path, const std::string& data) {
    qv::uniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0)
        return fd;
    ::unlink(path.c_str());
    if (::write(fd.get(), data.data(), data.size()) != static_cast<ssize_t>(data.size()))
        return qv::uniqueFd();
    return fd;
}

// The standard fixes the generator's sequence, so equal seeds give equal bytes on each run, and a
// shorter result is the beginning of a longer one.
inline std::string randomBytes(std::size_t n, unsigned seed = 7) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(gen() & 0xff);
    return s;
}

inline void writeFile(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// A missing file reads as an empty string, just like an empty one.
inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Everything in a file, read through its descriptor from the first byte on (its position stays).
inline std::string contentOf(const qv::uniqueFd& file) {
    std::string out;
    char buf[65536];
    for (off_t at = 0;;) {
        ssize_t n = ::pread(file.get(), buf, sizeof buf, at);
        if (n <= 0)
            return out;
        out.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
}

// The requests the local HTTPS server noted in files/requests.log: the Range each one asked
// ("-": none) and the bytes it sent.
using ServedRequests = std::vector<std::pair<std::string, std::int64_t>>;
inline ServedRequests servedRequests(const fs::path& files) {
    ServedRequests out;
    std::ifstream in(files / "requests.log");
    std::string path, range;
    int status = 0;
    std::int64_t sent = 0;
    while (in >> path >> range >> status >> sent)
        out.emplace_back(range, sent);
    return out;
}
// The same, and the log starts afresh.
inline ServedRequests takeServedRequests(const fs::path& files) {
    ServedRequests out = servedRequests(files);
    fs::remove(files / "requests.log");
    return out;
}

// The count includes the descriptor the iteration itself opens: with only 0, 1 and 2 open it gives
// 4. Compare two calls instead of relying on the absolute number.
inline int openDescriptors() {
    int n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

// Records inotify events on one path (a file or a folder) from its creation on.
class Watch {
  public:
    Watch(const std::string& path, std::uint32_t mask) {
        // Non-blocking, so that events() returns once the queue is empty instead of waiting for
        // the next event.
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ < 0 || ::inotify_add_watch(fd_, path.c_str(), mask) < 0) {
            throw std::runtime_error("inotify failed");
        }
    }
    ~Watch() { ::close(fd_); }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    // Number of events since the last call.
    int events() {
        // The records are read in place through inotify_event pointers, hence the alignment.
        alignas(inotify_event) char buf[4096];
        int count = 0;
        for (;;) {
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0)
                return count;
            for (char* p = buf; p < buf + n;) {
                auto* ev = reinterpret_cast<inotify_event*>(p);
                // The kernel merges identical successive events that are still unread, so the
                // count can be lower than the number of accesses; zero is the telling result.
                ++count;
                // Records vary in length: a 16-byte header, then len bytes of padded name. With
                // len 16 the next record starts 32 bytes on; with len 0, 16.
                p += sizeof(inotify_event) + ev->len;
            }
        }
    }
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
};

// Reads the whole input the way a remote command would, in 32 KiB pieces.
inline qv::Result<std::string> drain(qv::Reader& r) {
    std::string all;
    std::vector<char> buf(32768);
    for (;;) {
        auto n = r.read(buf);
        // A read error drops the bytes gathered so far; a read of zero bytes is the normal end.
        if (!n)
            return std::unexpected(n.error());
        if (*n == 0)
            return all;
        all.append(buf.data(), *n);
    }
}

// The local HTTPS server (tests/images/https_server.py) as a child process; it ends when its
// standard input closes.
class HttpsServer {
  public:
    HttpsServer(const std::string& certs, const std::string& files, const std::string& name,
                std::vector<std::string> options = {}) {
        int in[2], out[2];
        // Close-on-exec matters for in[1]: if the child kept that write end of its own input, it
        // would not see the input close. dup2 clears the flag on descriptors 0 and 1.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        std::string script = std::string(QV_SOURCE_DIR) + "/tests/images/https_server.py";
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            std::vector<const char*> argv{"python3", script.c_str(), "--certs", certs.c_str(),
                                          "--files", files.c_str(),  "--name",  name.c_str()};
            for (const auto& o : options)
                argv.push_back(o.c_str());
            argv.push_back(nullptr);
            ::execvp("python3", const_cast<char* const*>(argv.data()));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        FILE* f = ::fdopen(out[0], "r");
        // Blocks until the server reports its ports. If python3 cannot start, the child exits and
        // the read meets end of file, which works only because the parent closed its copy of
        // out[1].
        if (!f || std::fscanf(f, "PROXY %d PORT %d", &proxyPort_, &port_) != 2) {
            if (f)
                std::fclose(f);
            // The destructor does not run when a constructor throws, so the child is ended here.
            stop();
            throw std::runtime_error("the HTTPS test server did not start");
        }
        std::fclose(f);
        caFile_ = certs + "/ca.pem";
        certs_ = certs;
    }
    ~HttpsServer() { stop(); }
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    int port() const { return port_; }
    // An HTTP proxy that tunnels every CONNECT to this server; targets go to proxyLog().
    int proxyPort() const { return proxyPort_; }
    std::string proxyLog() const { return certs_ + "/proxy.log"; }
    const std::string& caFile() const { return caFile_; }

  private:
    void stop() {
        // The member becomes -1 before the close, so a repeated stop() cannot close an unrelated
        // descriptor that reused the number.
        if (stdin_ >= 0)
            ::close(std::exchange(stdin_, -1));
        // The check also keeps -1 away from kill(), where it would address every process the user
        // may signal.
        if (pid_ > 0) {
            int status = 0;
            // Fifty polls 20 ms apart give the child about one second to end by itself before
            // SIGKILL; either way it is reaped and leaves no zombie.
            for (int i = 0; i < 50; ++i) {
                if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                    pid_ = -1;
                    return;
                }
                ::usleep(20000);
            }
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }
    pid_t pid_ = -1;
    int stdin_ = -1;
    int port_ = 0;
    int proxyPort_ = 0;
    std::string caFile_, certs_;
};

}  // namespace qvtest
