// The launch page file: created exclusively with owner-only access, deleted once.
#include "session/launch_page.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/secret.hpp"
#include "session/signals.hpp"

namespace qv {
namespace {

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

std::string fileURL(std::string_view absolutePath) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out = "file://";
    for (char ch : absolutePath) {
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
    out += pageURL;
    out += "\">\n<title>Quorvia Helper Setup</title>\n</head>\n<body>\n<p><a href=\"";
    out += pageURL;
    out += "\" rel=\"noreferrer\">Quorvia Helper Setup</a></p>\n</body>\n</html>\n";
    return out;
}

launchPage::launchPage(std::string path) : path_(std::move(path)) {}

Result<std::shared_ptr<launchPage>> launchPage::create(const std::string& folder,
                                                       std::string_view pageURL) {
    for (char c : pageURL) {
        if (c == '"' || c == '<' || c == '>' || c == '&' || c == '\'' ||
            static_cast<unsigned char>(c) < 0x21)
            return fail("launch page: the address needs escaping");
    }
    std::string name = randomSecret();
    name.resize(32);
    std::string path = folder;
    if (path.empty() || path.back() != '/')
        path += '/';
    path += "quorvia-helper-start-" + name + ".html";

    std::string markup = launchPageMarkup(pageURL);
    struct wipeOnExit {
        std::string& s;
        ~wipeOnExit() { wipe(s); }
    } markupGuard{markup};

    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          S_IRUSR | S_IWUSR);
    if (fd < 0) {
        const int err = errno;
        return fail(Error::system(err, "launch page: " + std::string(std::strerror(err))));
    }
    // From here on the file goes away with the object, also when a second signal ends the
    // process at once.
    std::shared_ptr<launchPage> page(new launchPage(path));
    removeAtAbruptEnd(page->path_.c_str());
    // The mode as meant, whatever the umask took away (the owner's read bit locks the browser out).
    const bool written = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 && writeAll(fd, markup);
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        const int err = errno;
        page->remove();
        return fail(Error::system(err, "launch page: " + std::string(std::strerror(err))));
    }
    return page;
}

std::string launchPage::url() const {
    return fileURL(path_);
}

void launchPage::remove() {
    if (removed_.exchange(true))
        return;
    removeAtAbruptEnd(nullptr);
    ::unlink(path_.c_str());
}

void launchPage::removeAfter(const Context& stop, Clock::duration limit) {
    if (!stop.waitFor(limit))
        remove();
}

}  // namespace qv
