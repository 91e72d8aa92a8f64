// Known-hosts file handling, the lookup of an offered key and the trust decision; the lines
// themselves are read in known_hosts_line.cpp.
#include "nas/known_hosts.hpp"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <type_traits>

#include "core/base64.hpp"
#include "core/fd_read.hpp"
#include "core/hex.hpp"
#include "core/os_error.hpp"
#include "core/owner_only_folders.hpp"
#include "core/secret.hpp"
#include "core/unique_fd.hpp"

namespace qv {

// Decides whether an offered host key is accepted, and records or forgets keys in one known-hosts
// file. Text read by prepareKnownHosts goes to lookUpKnownHosts, whose state and revoked flag are
// inputs of decideHostKey. Lookup, fingerprint listing and forgetting share knownHostsEntries, so
// they agree on which lines apply to an address. The functions that change the file take no lock
// themselves: a caller holds the gate across them, and gives it back with release after an acquire
// that returned true.
bool knownHostsGate::acquire(const Context& ctx) {
    std::unique_lock lock(m_);
    while (held_) {
        // The context is looked at only while the gate is taken, so a free gate is granted even to
        // a finished context.
        if (ctx.done())
            return false;
        // Nothing signals the condition variable when a context ends, so the wait wakes every 50
        // ms to look at it again.
        cv_.wait_for(lock, std::chrono::milliseconds(50));
    }
    // The gate is this flag, not the mutex, which is unlocked on return; release may therefore run
    // on another thread.
    held_ = true;
    return true;
}

void knownHostsGate::release() {
    {
        std::lock_guard lock(m_);
        held_ = false;
    }
    // One waiter is enough, as one alone can take the gate. Should that one leave because its
    // context ended, the others look again within their 50 ms.
    cv_.notify_one();
}

knownHostsGate& knownHostsLock() {
    // One gate for the whole process, created on the first call; it does not hold back other
    // processes that use the file.
    static knownHostsGate gate;
    return gate;
}

std::string knownHostsAddress(std::string_view host, int port) {
    if (port == 22)
        return std::string(host);
    // Host "nas" and port 2222 give "[nas]:2222". The lookup has to use this same form, or it
    // misses the line.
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
    // The qualifier reaches the function in qv; the bare name would find this helper first and
    // hide the outer one.
    return qv::osError(err, std::string(op) + " " + path);
}

}  // namespace

Result<std::string> readKnownHosts(const std::string& path) {
    // Non-blocking, so that something other than a file at the path cannot hold the reader up.
    const uniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0)
        return fail(osError(errno, "open", path));
    std::string contents;
    char buf[8192];
    for (;;) {
        const auto n = readSome(fd.get(), buf);
        if (!n)
            return fail(osError(n.error().systemError(), "read", path));
        if (*n == 0)
            return contents;
        // Written as a subtraction that cannot wrap, since contents never grows past the cap. A
        // file of exactly 4194304 bytes passes; one byte more is refused.
        if (*n > kKnownHostsCap - contents.size())
            return fail(osError(EFBIG, "read", path));
        contents.append(buf, *n);
    }
}

Result<std::string> prepareKnownHosts(const std::string& path) {
    std::filesystem::path p(path);
    // Folders come first, because O_CREAT creates only the file itself.
    if (auto s = makeOwnerOnlyFolders(p.parent_path()); !s)
        return fail(s.error());
    // Without O_TRUNC the recorded keys survive the open. Mode 0600 counts only when the file is
    // created here; an existing file keeps its mode.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return fail(osError(errno, "open", path));
    ::close(fd);
    return readKnownHosts(path);
}

namespace {

// Whether the file's last byte is something other than a line break: a file edited by hand often
// ends without one, and a line appended to it would then continue its last line.
Result<bool> endsWithoutLineBreak(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail(osError(errno, "open", path));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // Saved first, since close may overwrite errno.
        const int err = errno;
        ::close(fd);
        return fail(osError(err, "stat", path));
    }
    // Starting with a line break makes an empty file count as properly ended, so the first entry
    // gets no blank line before it.
    char last = '\n';
    if (st.st_size > 0) {
        ssize_t n;
        do {
            n = ::pread(fd, &last, 1, st.st_size - 1);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            return fail(osError(err, "read", path));
        }
    }
    ::close(fd);
    return last != '\n';
}

}  // namespace

Status appendKnownHostsLine(const std::string& path, std::string_view entry) {
    // O_APPEND puts each write at the file's current end. The descriptor cannot read, so the look
    // at the last byte opens the file again.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0)
        return fail(osError(errno, "open", path));
    // Callers hold the known-hosts lock, so the file does not change between the look at its end
    // and the write.
    const auto unterminated = endsWithoutLineBreak(path);
    if (!unterminated) {
        ::close(fd);
        return fail(unterminated.error());
    }
    std::string line;
    // For a file ending in "...AAAA" the text written is "\n" and then the entry, in one buffer,
    // so both normally go out in a single write.
    if (*unterminated)
        line += '\n';
    line += entry;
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
        // A write may take only part of the data; the loop goes on from there. If a later write
        // fails, the part stays in the file, and the next append starts with a line break of its
        // own.
        off += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only on close, so success is claimed only after it.
    if (::close(fd) != 0)
        return fail(osError(errno, "close", path));
    return {};
}

namespace {

using keyHandle = std::unique_ptr<std::remove_pointer_t<ssh_key>, decltype(&ssh_key_free)>;

// The public key of a wire encoding, or nothing when the SSH library cannot read it.
keyHandle importKey(std::string_view blob) {
    keyHandle none(nullptr, &ssh_key_free);
    const auto name = wireKeyTypeName(blob);
    if (!name)
        return none;
    // The library wants a C string, while the name is a view into the blob with no NUL behind it.
    const std::string typeName(*name);
    const enum ssh_keytypes_e type = ssh_key_type_from_name(typeName.c_str());
    if (type == SSH_KEYTYPE_UNKNOWN)
        return none;
    const std::string base64 = encodeBase64(blob);
    ssh_key key = nullptr;
    if (ssh_pki_import_pubkey_base64(base64.c_str(), type, &key) != SSH_OK) {
        ssh_key_free(key);
        return none;
    }
    return keyHandle(key, &ssh_key_free);
}

// The offered key, compared by its public values as OpenSSH compares keys: the same RSA key
// written with a leading zero byte in a number is still the same key. Keys the library cannot
// read are equal only byte for byte.
class offeredKey {
  public:
    // Only a view of the blob is kept, so the decoded string must outlive this object; the key is
    // imported once for all comparisons.
    explicit offeredKey(std::string_view blob) : blob_(blob), key_(importKey(blob)) {}

    bool equals(std::string_view other) const {
        // Equal bytes settle it without an import, and are the only way to equality when the
        // offered key could not be imported.
        if (other == blob_)
            return true;
        if (!key_)
            return false;
        const keyHandle k = importKey(other);
        return k && ssh_key_cmp(k.get(), key_.get(), SSH_KEY_CMP_PUBLIC) == 0;
    }

  private:
    std::string_view blob_;
    keyHandle key_;
};

}  // namespace

knownHostsAnswer lookUpKnownHosts(std::string_view contents, std::string_view address,
                                  std::string_view keyType, std::string_view keyBase64) {
    knownHostsAnswer answer;
    auto offered = decodeBase64(keyBase64);
    auto inner = offered ? wireKeyTypeName(*offered) : std::nullopt;
    // The type name must be the one inside the encoding: "rsa-sha2-512" given with a blob that
    // says "ssh-rsa" ends as failed.
    if (!inner || *inner != keyType) {
        answer.state = knownState::failed;
        return answer;
    }
    bool sameType = false;
    bool other = false;
    bool match = false;
    const offeredKey key(*offered);
    // The loop does not stop at a match, because a later "@revoked" line may still name the same
    // key.
    for (const knownHostsEntry& e : knownHostsEntries(contents, address)) {
        if (e.mark == knownHostsEntry::revoked) {
            // Kept apart from the state: a key can be both match and revoked, and decideHostKey
            // looks at revoked first.
            answer.revoked = answer.revoked || key.equals(e.blob);
            continue;
        }
        if (e.mark == knownHostsEntry::certAuthority)
            continue;
        if (key.equals(e.blob)) {
            match = true;
        } else if (wireKeyTypeName(e.blob) == inner) {
            sameType = true;
        } else {
            other = true;
        }
    }
    // A match outweighs other keys on record, so an address may have several keys. With no plain
    // key at all, the state stays unknown.
    if (match) {
        answer.state = knownState::match;
    } else if (sameType) {
        answer.state = knownState::changed;
    } else if (other) {
        answer.state = knownState::otherTypes;
    }
    return answer;
}

std::string keyFingerprint(std::string_view blob) {
    const std::string hex = sha256Hex(blob);
    std::string digest;
    // Turns each pair of hex digits back into a byte: "a1" is 10 * 16 + 1 = 161. Base64 has to
    // encode the 32 raw bytes, not their 64 digits.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        digest.push_back(static_cast<char>(hexValue(hex[i]) * 16 + hexValue(hex[i + 1])));
    std::string text = encodeBase64(digest);
    // 32 bytes encode to 44 characters with one "=" at the end; OpenSSH writes the fingerprint
    // without it, which leaves 43.
    while (!text.empty() && text.back() == '=')
        text.pop_back();
    return "SHA256:" + text;
}

std::vector<std::string> recordedFingerprints(std::string_view contents, std::string_view address) {
    std::vector<std::string> out;
    for (const knownHostsEntry& e : knownHostsEntries(contents, address)) {
        if (e.mark != knownHostsEntry::plain)
            continue;
        std::string fp = keyFingerprint(e.blob);
        // A key recorded on several lines is listed once, at its first place.
        if (std::find(out.begin(), out.end(), fp) == out.end())
            out.push_back(std::move(fp));
    }
    return out;
}

namespace {

bool blankChar(char c) {
    return c == ' ' || c == '\t';
}

// Compares literally but for ASCII case, with no wildcards: "*.lan" is not the name "nas.lan", so
// a pattern stays in its line.
bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

// The line with this address's own names taken out of its host field; nothing when the line
// goes as a whole, the line itself when no name of its own is there (it applies through a
// pattern).
std::optional<std::string> lineWithout(std::string_view line, std::string_view address,
                                       bool& changed) {
    changed = false;
    // Blanks before the host field are skipped but remembered, so that the line can be rebuilt
    // with them.
    std::size_t start = 0;
    while (start < line.size() && blankChar(line[start]))
        ++start;
    std::size_t end = start;
    while (end < line.size() && !blankChar(line[end]))
        ++end;
    const std::string_view hosts = line.substr(start, end - start);
    std::vector<std::string_view> names;
    for (std::size_t from = 0;;) {
        const std::size_t comma = hosts.find(',', from);
        names.push_back(
            hosts.substr(from, comma == std::string_view::npos ? hosts.npos : comma - from));
        if (comma == std::string_view::npos)
            break;
        from = comma + 1;
    }
    // A hashed name applies to one address only; it is this one, or the line would not apply.
    if (names.size() == 1 && names[0].starts_with("|1|")) {
        changed = true;
        return std::nullopt;
    }
    std::string kept;
    for (std::string_view name : names) {
        // The loop goes on after a hit, so a name listed twice is taken out twice.
        if (sameName(name, address)) {
            changed = true;
            continue;
        }
        if (!kept.empty())
            kept += ',';
        kept += name;
    }
    if (!changed)
        return std::string(line);
    if (kept.empty())
        return std::nullopt;
    // For address "nas", "nas,backup ssh-rsa KEY" becomes "backup ssh-rsa KEY"; everything from
    // the blank after the host field on is copied as it was.
    return std::string(line.substr(0, start)) + kept + std::string(line.substr(end));
}

}  // namespace

std::string withoutHost(std::string_view contents, std::string_view address, forgotten& what) {
    what = {};
    // Line numbers counted from 1, as knownHostsEntries counts them. Both loops must split at "\n"
    // alike and count blank and comment lines too, or the wrong lines would be edited.
    std::vector<std::size_t> own;
    for (const knownHostsEntry& e : knownHostsEntries(contents, address)) {
        if (e.mark == knownHostsEntry::plain)
            own.push_back(e.line);
    }
    std::string out;
    std::size_t number = 0;
    while (!contents.empty()) {
        ++number;
        const std::size_t nl = contents.find('\n');
        const std::string_view line = contents.substr(0, nl);
        // Remembered so that a last line without a line break does not gain one.
        const bool lineBreak = nl != std::string_view::npos;
        contents = lineBreak ? contents.substr(nl + 1) : std::string_view();
        if (std::find(own.begin(), own.end(), number) == own.end()) {
            out += line;
            if (lineBreak)
                out += '\n';
            continue;
        }
        bool changed = false;
        const std::optional<std::string> rest = lineWithout(line, address, changed);
        // Unchanged means the line applies through a pattern; it is counted as kept and still
        // covers the address afterwards.
        if (changed)
            ++what.removed;
        else
            ++what.kept;
        if (rest) {
            out += *rest;
            if (lineBreak)
                out += '\n';
        }
    }
    return out;
}

Result<forgotten> forgetKnownHost(const std::string& path, std::string_view address) {
    // A missing file is created empty here, which then ends as nothing removed rather than as an
    // error.
    auto contents = prepareKnownHosts(path);
    if (!contents)
        return fail(contents.error());
    forgotten what;
    const std::string rest = withoutHost(*contents, address, what);
    // With no name to take out, the file is not rewritten; what.kept may still be above zero.
    if (what.removed == 0)
        return what;
    // A new file beside the old one, renamed over it: a crash leaves the one or the other whole.
    std::string temp = path + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return fail(osError(errno, "open", temp));
    // The error number is passed in, so it is read before close and unlink can change it.
    auto failWith = [&](int err, std::string_view op) {
        ::close(fd);
        ::unlink(temp.c_str());
        return fail(osError(err, op, temp));
    };
    if (::fchmod(fd, 0600) != 0)
        return failWith(errno, "chmod");
    std::size_t off = 0;
    while (off < rest.size()) {
        const ssize_t n = ::write(fd, rest.data() + off, rest.size() - off);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return failWith(errno, "write");
        }
        off += static_cast<std::size_t>(n);
    }
    // The data must be on disk before the rename, or a crash could leave the new name on an
    // incomplete file.
    if (::fsync(fd) != 0)
        return failWith(errno, "fsync");
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return fail(osError(err, "close", temp));
    }
    // Readers that already have the old file open go on reading the old contents; later opens get
    // the new file.
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return fail(osError(err, "rename", path));
    }
    return what;
}

hostKeyVerdict decideHostKey(knownState state, bool revoked, std::string_view offeredFingerprint,
                             std::string_view confirmedFingerprint) {
    // Comes before the state, so a revoked key is rejected even when a plain line or a confirmed
    // fingerprint matches it.
    if (revoked)
        return {hostKeyVerdict::reject, false};
    switch (state) {
        case knownState::match:
            return {hostKeyVerdict::accept, false};
        case knownState::failed:
            return {hostKeyVerdict::reject, false};
        case knownState::changed:
        case knownState::otherTypes:
            // The confirmed fingerprint is not consulted here: even an equal one does not admit a
            // key for an address that has other keys on record.
            return {hostKeyVerdict::confirm, true};
        case knownState::unknown:
            break;
    }
    // Reached only for an unknown address. An empty confirmation means none was given and leads to
    // confirm; a fingerprint that differs leads there as well.
    if (!confirmedFingerprint.empty() &&
        constantTimeEqual(offeredFingerprint, confirmedFingerprint)) {
        return {hostKeyVerdict::acceptPending, false};
    }
    return {hostKeyVerdict::confirm, false};
}

}  // namespace qv
