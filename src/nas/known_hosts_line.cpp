// Reading the lines of a known_hosts file as OpenSSH reads them: markers, hashed names, host
// patterns and the key of a line, checked against its type field.
#include "nas/known_hosts_line.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <optional>
#include <span>

#include "core/base64.hpp"
#include "core/glob.hpp"
#include "core/text.hpp"

namespace qv {

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// Key types as OpenSSH names them in the key type field; the name must fit the type inside the
// key's wire encoding (same family, same curve).
enum class keyFamily { rsa, dsa, ecdsa, ecdsaSk, ed25519, ed25519Sk };

struct keyTypeName {
    std::string_view name;
    keyFamily family;
    std::string_view curve;  // only for ECDSA names that fix it
    bool cert;
};

constexpr keyTypeName kKeyTypes[] = {
    {"ssh-ed25519", keyFamily::ed25519, "", false},
    {"sk-ssh-ed25519@openssh.com", keyFamily::ed25519Sk, "", false},
    {"ssh-rsa", keyFamily::rsa, "", false},
    {"rsa-sha2-256", keyFamily::rsa, "", false},
    {"rsa-sha2-512", keyFamily::rsa, "", false},
    {"ssh-dss", keyFamily::dsa, "", false},
    {"ecdsa-sha2-nistp256", keyFamily::ecdsa, "nistp256", false},
    {"ecdsa-sha2-nistp384", keyFamily::ecdsa, "nistp384", false},
    {"ecdsa-sha2-nistp521", keyFamily::ecdsa, "nistp521", false},
    {"sk-ecdsa-sha2-nistp256@openssh.com", keyFamily::ecdsaSk, "", false},
    {"webauthn-sk-ecdsa-sha2-nistp256@openssh.com", keyFamily::ecdsaSk, "", false},
    {"ssh-ed25519-cert-v01@openssh.com", keyFamily::ed25519, "", true},
    {"sk-ssh-ed25519-cert-v01@openssh.com", keyFamily::ed25519Sk, "", true},
    {"ssh-rsa-cert-v01@openssh.com", keyFamily::rsa, "", true},
    {"rsa-sha2-256-cert-v01@openssh.com", keyFamily::rsa, "", true},
    {"rsa-sha2-512-cert-v01@openssh.com", keyFamily::rsa, "", true},
    {"ssh-dss-cert-v01@openssh.com", keyFamily::dsa, "", true},
    {"ecdsa-sha2-nistp256-cert-v01@openssh.com", keyFamily::ecdsa, "nistp256", true},
    {"ecdsa-sha2-nistp384-cert-v01@openssh.com", keyFamily::ecdsa, "nistp384", true},
    {"ecdsa-sha2-nistp521-cert-v01@openssh.com", keyFamily::ecdsa, "nistp521", true},
    {"sk-ecdsa-sha2-nistp256-cert-v01@openssh.com", keyFamily::ecdsaSk, "", true},
};

// The type a key type field names. OpenSSH takes only the full names here, no short names
// such as "ED25519".
std::optional<keyTypeName> fieldType(std::string_view name) {
    for (const keyTypeName& t : kKeyTypes) {
        if (t.name == name)
            return t;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string_view> wireKeyTypeName(std::string_view blob) {
    if (blob.size() < 4)
        return std::nullopt;
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(blob[k]); };
    const std::uint32_t len = (std::uint32_t{b(0)} << 24) | (std::uint32_t{b(1)} << 16) |
                              (std::uint32_t{b(2)} << 8) | std::uint32_t{b(3)};
    if (len > blob.size() - 4)
        return std::nullopt;
    return blob.substr(4, len);
}

namespace {

// The curve named inside an ECDSA key's wire encoding, after its type name.
std::string_view blobCurve(std::string_view blob, std::string_view typeName) {
    std::string_view rest = blob.substr(4 + typeName.size());
    auto curve = wireKeyTypeName(rest);
    return curve ? *curve : std::string_view();
}

// The key of a line: type field and Base64 field, checked the way OpenSSH reads a key. Returns
// the decoded wire encoding, or nothing when the line must be skipped.
std::optional<std::string> readKey(std::string_view typeField, std::string_view keyField) {
    const auto named = fieldType(typeField);
    if (!named)
        return std::nullopt;
    auto blob = decodeBase64(keyField);
    if (!blob)
        return std::nullopt;
    auto inner = wireKeyTypeName(*blob);
    if (!inner)
        return std::nullopt;
    const keyTypeName* actual = nullptr;
    for (const keyTypeName& t : kKeyTypes) {
        if (t.name == *inner)
            actual = &t;
    }
    if (!actual || actual->family != named->family || actual->cert != named->cert)
        return std::nullopt;
    if (!named->curve.empty() && !actual->cert && blobCurve(*blob, *inner) != named->curve)
        return std::nullopt;
    return blob;
}

// A comma-separated pattern list: 1 for a match, -1 when a negated pattern matches (the line
// then does not apply), 0 otherwise. A pattern of 1023 characters or more makes the whole list
// match nothing, as in OpenSSH.
int matchPatternList(std::string_view host, std::string_view list) {
    bool positive = false;
    std::size_t i = 0;
    while (i < list.size()) {
        bool negated = false;
        if (list[i] == '!') {
            negated = true;
            ++i;
        }
        const std::size_t comma = list.find(',', i);
        const std::size_t end = comma == std::string_view::npos ? list.size() : comma;
        if (end - i >= 1023)
            return 0;
        const std::string sub = lowerAscii(list.substr(i, end - i));
        i = comma == std::string_view::npos ? list.size() : comma + 1;
        if (globMatch(host, sub)) {
            if (negated)
                return -1;
            positive = true;
        }
    }
    return positive ? 1 : 0;
}

// "|1|" Base64(salt) "|" Base64(HMAC-SHA1(salt, name)), for a salt of 20 bytes.
bool matchesHashed(std::string_view field, std::string_view name) {
    constexpr std::string_view magic = "|1|";
    if (!field.starts_with(magic))
        return false;
    const std::string_view rest = field.substr(magic.size());
    const std::size_t bar = rest.find('|');
    if (bar == std::string_view::npos)
        return false;
    auto salt = decodeBase64(rest.substr(0, bar));
    if (!salt || salt->size() != 20)
        return false;
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLen = 0;
    if (!HMAC(EVP_sha1(), salt->data(), static_cast<int>(salt->size()),
              reinterpret_cast<const unsigned char*>(name.data()), name.size(), mac, &macLen)) {
        return false;
    }
    const std::string expected = std::string(magic) + encodeBase64(*salt) + "|" +
                                 encodeBase64(std::span<const unsigned char>(mac, macLen));
    return expected == field;
}

// OpenSSH copies a marker into a buffer of 32 bytes; a longer one is refused.
constexpr std::size_t kMarkerMax = 32;

// The blank-separated fields of one line, read from left to right.
class fieldCursor {
  public:
    explicit fieldCursor(std::string_view line) : line_(line) { skipBlanks(); }

    bool atEnd() const { return i_ == line_.size(); }
    // Whether the rest of the line is empty or a comment.
    bool restIsComment() const { return atEnd() || line_[i_] == '#'; }
    bool startsWith(char c) const { return !atEnd() && line_[i_] == c; }
    std::string_view rest() const { return line_.substr(i_); }

    // Skips n characters and the blanks after them.
    void skip(std::size_t n) {
        i_ += n;
        skipBlanks();
    }

    // The next field (empty at the end of the line).
    std::string_view next() {
        std::size_t end = i_;
        while (end < line_.size() && !isBlank(line_[end]))
            ++end;
        const std::string_view field = line_.substr(i_, end - i_);
        i_ = end;
        skipBlanks();
        return field;
    }

  private:
    void skipBlanks() {
        while (i_ < line_.size() && isBlank(line_[i_]))
            ++i_;
    }

    std::string_view line_;
    std::size_t i_ = 0;
};

// The line's marker: plain without one; nothing when the line must be skipped for it (an
// unknown or overlong marker, or a second one).
std::optional<knownHostsEntry::marker> readMarker(fieldCursor& f) {
    if (!f.startsWith('@'))
        return knownHostsEntry::plain;
    // OpenSSH ends the marker at the first blank anywhere in the rest of the line, and only when
    // there is none at the first tab: "@revoked<TAB>*<TAB>key" is a marker, but in
    // "@revoked<TAB>host key" the marker would run up to the blank and is refused.
    const std::string_view rest = f.rest();
    std::size_t end = rest.find(' ');
    if (end == std::string_view::npos)
        end = rest.find('\t');
    if (end == std::string_view::npos || end < 2 || end >= kMarkerMax)
        return std::nullopt;
    const std::string_view word = rest.substr(0, end);
    knownHostsEntry::marker mark;
    if (word == "@cert-authority")
        mark = knownHostsEntry::certAuthority;
    else if (word == "@revoked")
        mark = knownHostsEntry::revoked;
    else
        return std::nullopt;
    f.skip(end);
    if (f.startsWith('@'))
        return std::nullopt;
    return mark;
}

// Whether a host field names the address (lowered: the address in lower case). Hashed names are
// hashed as they were written: the address as given and in lower case.
bool namesAddress(std::string_view hosts, std::string_view address, std::string_view lowered) {
    if (hosts.starts_with('|'))
        return matchesHashed(hosts, address) || matchesHashed(hosts, lowered);
    return matchPatternList(lowered, hosts) == 1;
}

// The entry a line holds for the address, if it holds one (its line number left to the caller).
std::optional<knownHostsEntry> entryFor(std::string_view line, std::string_view address,
                                        std::string_view lowered) {
    fieldCursor f(line);
    if (f.restIsComment())
        return std::nullopt;
    const std::optional<knownHostsEntry::marker> mark = readMarker(f);
    if (!mark || !namesAddress(f.next(), address, lowered) || f.restIsComment())
        return std::nullopt;
    const std::string_view type = f.next();
    auto blob = readKey(type, f.next());
    if (!blob)
        return std::nullopt;
    knownHostsEntry entry;
    entry.mark = *mark;
    entry.type = std::string(type);
    entry.blob = std::move(*blob);
    return entry;
}

}  // namespace

std::vector<knownHostsEntry> knownHostsEntries(std::string_view contents,
                                               std::string_view address) {
    const std::string lowered = lowerAscii(address);
    std::vector<knownHostsEntry> out;
    for (std::size_t number = 1; !contents.empty(); ++number) {
        const std::size_t nl = contents.find('\n');
        std::string_view line = contents.substr(0, nl);
        contents = nl == std::string_view::npos ? std::string_view{} : contents.substr(nl + 1);
        // The line is a C string to OpenSSH: it ends at the first NUL byte.
        line = line.substr(0, line.find('\0'));
        if (auto entry = entryFor(line, address, lowered)) {
            entry->line = number;
            out.push_back(std::move(*entry));
        }
    }
    return out;
}

}  // namespace qv
