// Known-hosts file handling and the trust decision.
#include "nas/known_hosts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/secret.hpp"

namespace qv {

bool knownHostsGate::acquire(const Context& ctx) {
    std::unique_lock lock(m_);
    while (held_) {
        if (ctx.done())
            return false;
        cv_.wait_for(lock, std::chrono::milliseconds(50));
    }
    held_ = true;
    return true;
}

void knownHostsGate::release() {
    {
        std::lock_guard lock(m_);
        held_ = false;
    }
    cv_.notify_one();
}

knownHostsGate& knownHostsLock() {
    static knownHostsGate gate;
    return gate;
}

std::string knownHostsAddress(std::string_view host, int port) {
    if (port == 22)
        return std::string(host);
    return "[" + std::string(host) + "]:" + std::to_string(port);
}

std::string knownHostsLine(std::string_view host, int port, std::string_view keyType,
                           std::string_view keyBase64) {
    std::string line = knownHostsAddress(host, port);
    line += ' ';
    line += keyType;
    line += ' ';
    line += keyBase64;
    line += '\n';
    return line;
}

namespace {

Error osError(int err, std::string_view op, const std::string& path) {
    return Error::system(err, std::string(op) + " " + path + ": " + std::strerror(err));
}

Status makeDirs(const std::filesystem::path& dir) {
    if (dir.empty())
        return {};
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return {};
        return fail(osError(ENOTDIR, "mkdir", dir.string()));
    }
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        if (auto s = makeDirs(dir.parent_path()); !s)
            return s;
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail(osError(errno, "mkdir", dir.string()));
    }
    return {};
}

}  // namespace

Result<std::string> prepareKnownHosts(const std::string& path) {
    std::filesystem::path p(path);
    if (auto s = makeDirs(p.parent_path()); !s)
        return fail(s.error());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return fail(osError(errno, "open", path));
    ::close(fd);
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail(osError(errno, "open", path));
    std::string contents;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            int err = errno;
            ::close(fd);
            return fail(osError(err, "read", path));
        }
        if (n == 0)
            break;
        contents.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return contents;
}

Status appendKnownHostsLine(const std::string& path, std::string_view line) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0)
        return fail(osError(errno, "open", path));
    std::size_t off = 0;
    while (off < line.size()) {
        ssize_t n = ::write(fd, line.data() + off, line.size() - off);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            int err = errno;
            ::close(fd);
            return fail(osError(err, "write", path));
        }
        off += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0)
        return fail(osError(errno, "close", path));
    return {};
}

bool knownHostsRevokes(std::string_view contents, std::string_view keyType,
                       std::string_view keyBase64) {
    auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    while (!contents.empty()) {
        std::size_t nl = contents.find('\n');
        std::string_view line = contents.substr(0, nl);
        contents = nl == std::string_view::npos ? std::string_view{} : contents.substr(nl + 1);
        // Fields: marker, host patterns, key type, key.
        std::string_view fields[4];
        std::size_t count = 0;
        std::size_t i = 0;
        while (count < 4) {
            while (i < line.size() && isBlank(line[i]))
                ++i;
            if (i >= line.size())
                break;
            std::size_t start = i;
            while (i < line.size() && !isBlank(line[i]) && line[i] != '\r')
                ++i;
            fields[count++] = line.substr(start, i - start);
        }
        if (count == 4 && fields[0] == "@revoked" && fields[2] == keyType &&
            fields[3] == keyBase64) {
            return true;
        }
    }
    return false;
}

hostKeyVerdict decideHostKey(knownState state, bool revoked, std::string_view offeredFingerprint,
                             std::string_view confirmedFingerprint) {
    if (revoked)
        return {hostKeyVerdict::reject, false};
    switch (state) {
        case knownState::match:
            return {hostKeyVerdict::accept, false};
        case knownState::failed:
            return {hostKeyVerdict::reject, false};
        case knownState::changed:
        case knownState::otherTypes:
            return {hostKeyVerdict::confirm, true};
        case knownState::unknown:
            break;
    }
    if (!confirmedFingerprint.empty() &&
        constantTimeEqual(offeredFingerprint, confirmedFingerprint)) {
        return {hostKeyVerdict::acceptPending, false};
    }
    return {hostKeyVerdict::confirm, false};
}

}  // namespace qv
