// The launch page file: created exclusively with owner-only access in a folder no one else can
// change, deleted once; left-over ones removed at start.
#include "session/launch_page.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "core/os_error.hpp"
#include "core/owner_only_folders.hpp"
#include "core/secret.hpp"
#include "session/signals.hpp"

namespace qv {
namespace {

// Spelled out as ASCII ranges rather than with isalnum, so the locale has no say and every byte
// from 0x80 up counts as reserved and gets encoded by fileURL.
bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

constexpr std::string_view kNamePrefix = "quorvia-helper-start-";
constexpr std::string_view kNameSuffix = ".html";
// create() cuts its random name to this length and isLaunchPageName demands exactly it, so a
// change here or to the prefix or suffix makes the cleanup pass over pages left by an assistant
// with the old values.
constexpr std::size_t kNameRandom = 32;  // lowercase hexadecimal

bool isLaunchPageName(std::string_view name) {
    // The exact length, 21 + 32 + 5 = 58 characters, is checked first: it keeps prefix and suffix
    // from overlapping and puts the substr below exactly on the random part.
    if (name.size() != kNamePrefix.size() + kNameRandom + kNameSuffix.size() ||
        !name.starts_with(kNamePrefix) || !name.ends_with(kNameSuffix))
        return false;
    for (char c : name.substr(kNamePrefix.size(), kNameRandom)) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

// No one but the user (and root) can add, rename or remove entries: the owner is one of them,
// and neither group nor others may write, unless the sticky bit keeps them to their own entries.
bool closedToOthers(const struct stat& st, uid_t uid) {
    // A root-owned /tmp with mode 1777 passes through its sticky bit; the same folder with 0777
    // fails, and so does the user's own folder with 0775, because its group may write.
    return (st.st_uid == uid || st.st_uid == 0) &&
           ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0);
}

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // write may take only part of the data; the rest goes out in the next round.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

std::vector<launchFolder> launchFolders(const EnvFn& env) {
    std::vector<launchFolder> folders;
    if (auto home = userHomeDir(env))
        folders.push_back({*home, false, false});
    // An empty or relative value is left out, since launchPageFolder accepts absolute paths only.
    if (const std::string runtime = env("XDG_RUNTIME_DIR"); runtime.starts_with('/'))
        folders.push_back({runtime, true, false});
    if (auto config = userConfigDir(env)) {
        // The folder that holds the known hosts file, and the only entry that createLaunchPage may
        // make when it is missing.
        folders.push_back(
            {std::filesystem::path(knownHostsPath(*config)).parent_path().string(), true, true});
    }
    return folders;
}

std::optional<std::string> launchPageFolder(const launchFolder& folder) {
    if (!folder.path.starts_with('/'))
        return std::nullopt;
    char buf[PATH_MAX];
    // Links must be resolved before the walk upwards: parent_path only cuts text, so with a link
    // in the path the folders checked would not be the ones that really contain the page. realpath
    // also fails when the folder does not exist.
    if (!::realpath(folder.path.c_str(), buf))
        return std::nullopt;
    const std::string resolved = buf;
    const uid_t uid = ::geteuid();
    struct stat st {};
    if (::stat(resolved.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::nullopt;
    // With ownerOnly, mode 0700 passes and 0750 does not; a home folder with 0750 or 0755 is still
    // accepted by the walk below.
    if (folder.ownerOnly && (st.st_uid != uid || (st.st_mode & 077) != 0))
        return std::nullopt;
    // Starts with the folder itself, so /home/user is checked as /home/user, /home and /. The root
    // is its own parent, which ends the loop.
    for (std::filesystem::path p = resolved;; p = p.parent_path()) {
        if (::stat(p.c_str(), &st) != 0 || !closedToOthers(st, uid))
            return std::nullopt;
        if (p == p.parent_path())
            break;
    }
    return resolved;
}

Result<std::shared_ptr<launchPage>> createLaunchPage(const std::vector<launchFolder>& folders,
                                                     std::string_view pageURL) {
    // Holds the reason of the latest failure. This first text is returned only when the list is
    // empty; otherwise the caller sees why the last folder failed.
    Error last("launch page: no folder for it");
    for (const launchFolder& f : folders) {
        if (f.create) {
            // Must come before launchPageFolder, which rejects a folder that does not exist.
            if (auto made = makeOwnerOnlyFolders(f.path); !made) {
                last = made.error();
                continue;
            }
        }
        const auto folder = launchPageFolder(f);
        if (!folder) {
            last = Error("launch page: a folder others can change");
            continue;
        }
        auto page = launchPage::create(*folder, pageURL);
        if (page)
            return page;
        last = page.error();
    }
    return fail(last);
}

std::size_t removeStaleLaunchPages(const std::vector<launchFolder>& folders,
                                   std::chrono::seconds olderThan) {
    const uid_t uid = ::geteuid();
    // Wall-clock time, because it is compared with the files' modification times.
    const auto now = std::chrono::system_clock::now();
    std::size_t removed = 0;
    for (const launchFolder& f : folders) {
        const auto folder = launchPageFolder(f);
        if (!folder)
            continue;
        // The checks and the deletion below go through this descriptor, so they stay in the same
        // directory even if its path comes to name another one meanwhile.
        const int fd = ::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        DIR* dir = ::fdopendir(fd);
        // Only a successful fdopendir takes over the descriptor; after a failure it must be closed
        // here.
        if (!dir) {
            ::close(fd);
            continue;
        }
        while (const dirent* e = ::readdir(dir)) {
            if (!isLaunchPageName(e->d_name))
                continue;
            struct stat st {};
            // A symbolic link is judged as itself and not by its target, so it fails the
            // regular-file test and stays.
            if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
                st.st_uid != uid)
                continue;
            const auto modified = std::chrono::system_clock::time_point(
                std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::seconds(st.st_mtim.tv_sec) +
                    std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
            if (now - modified < olderThan)
                continue;  // a page another assistant may be starting with (or from the future)
            if (::unlinkat(fd, e->d_name, 0) == 0)
                ++removed;
        }
        ::closedir(dir);  // closes fd as well
    }
    return removed;
}

std::string fileURL(std::string_view absolutePath) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out = "file://";
    for (char ch : absolutePath) {
        // Without the cast a byte from 0x80 up could be negative where char is signed, and the
        // shift below would index outside digits. A space becomes %20, and ü, the UTF-8 bytes C3
        // BC, becomes %C3%BC.
        const auto c = static_cast<unsigned char>(ch);
        if (unreserved(c) || c == '/') {
            out += ch;
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

std::string launchPageMarkup(std::string_view pageURL) {
    // Nothing loads or runs in this page; it only forwards. The fragment with the token never
    // leaves the browser, and no referrer is sent.
    std::string out =
        "<!DOCTYPE html>\n<html lang=\"de\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
        "base-uri 'none'; form-action 'none'\">\n"
        "<meta name=\"referrer\" content=\"no-referrer\">\n"
        "<meta http-equiv=\"refresh\" content=\"0; url=";
    // Inserted unescaped into two quoted attributes, here and in the link; create() refuses
    // addresses for which that would not do.
    out += pageURL;
    out += "\">\n<title>Quorvia Helper Setup</title>\n</head>\n<body>\n<p><a href=\"";
    out += pageURL;
    out += "\" rel=\"noreferrer\">Quorvia Helper Setup</a></p>\n</body>\n</html>\n";
    return out;
}

launchPage::launchPage(std::string path) : path_(std::move(path)) {}

Result<std::shared_ptr<launchPage>> launchPage::create(const std::string& folder,
                                                       std::string_view pageURL) {
    // Refuses rather than escapes: quotes, angle brackets, &, spaces and control characters end
    // the attempt before a file exists. An address with two query parameters joined by & is
    // therefore refused too.
    for (char c : pageURL) {
        if (c == '"' || c == '<' || c == '>' || c == '&' || c == '\'' ||
            static_cast<unsigned char>(c) < 0x21)
            return fail("launch page: the address needs escaping");
    }
    std::string name = randomSecret();
    // randomSecret() must give at least this many characters, as resize would fill up a shorter
    // name with NUL bytes and cut the path short at the system call.
    name.resize(kNameRandom);
    std::string path = folder;
    if (path.empty() || path.back() != '/')
        path += '/';
    path += std::string(kNamePrefix) + name + std::string(kNameSuffix);

    std::string markup = launchPageMarkup(pageURL);
    // The markup contains the address with its token; the guard stands before the open so that the
    // failing returns below pass through it as well.
    const wipeOnExit markupGuard(markup);

    // O_EXCL fails if the name exists in any form, even as a dangling link, so the token is never
    // written into a file someone else prepared. The mode keeps others out from the first moment,
    // not only after the fchmod.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          S_IRUSR | S_IWUSR);
    if (fd < 0) {
        const int err = errno;
        return fail(osError(err, "launch page"));
    }
    // From here on the file goes away with the object, also when a second signal ends the
    // process at once.
    std::shared_ptr<launchPage> page(new launchPage(path));
    // The pointer leads into path_, which must not change while it is registered; remove() takes
    // it back.
    removeAtAbruptEnd(page->path_.c_str());
    // The mode as meant, whatever the umask took away (the owner's read bit locks the browser out).
    const bool written = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 && writeAll(fd, markup);
    // Closed even after a failed write, and its result counts, since a file system may report a
    // write error only at this point.
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        // Copied before remove(), whose unlink may overwrite errno.
        const int err = errno;
        page->remove();
        return fail(osError(err, "launch page"));
    }
    return page;
}

std::string launchPage::url() const {
    return fileURL(path_);
}

void launchPage::remove() {
    // The atomic exchange lets one caller through when removeAfter, the destructor or another task
    // get here together.
    if (removed_.exchange(true))
        return;
    // Withdrawn while path_ still exists, because the destructor runs this too.
    removeAtAbruptEnd(nullptr);
    ::unlink(path_.c_str());
}

void launchPage::removeAfter(const Context& stop, Clock::duration limit) {
    // A true result means stop ended first; the file is then left to another remove() call or to
    // the destructor.
    if (!stop.waitFor(limit))
        remove();
}

}  // namespace qv
