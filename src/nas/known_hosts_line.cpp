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

}  // namespace

std::vector<knownHostsEntry> knownHostsEntries(std::string_view contents,
                                               std::string_view address) {
    const std::string host = lowerAscii(address);
    std::vector<knownHostsEntry> out;
    std::size_t number = 0;
    while (!contents.empty()) {
        const std::size_t nl = contents.find('\n');
        std::string_view line = contents.substr(0, nl);
        contents = nl == std::string_view::npos ? std::string_view{} : contents.substr(nl + 1);
        ++number;
        // The line is a C string to OpenSSH: it ends at the first NUL byte.
        line = line.substr(0, line.find('\0'));

        std::size_t i = 0;
        while (i < line.size() && isBlank(line[i]))
            ++i;
        if (i == line.size() || line[i] == '#')
            continue;

        knownHostsEntry entry;
        entry.line = number;
        bool marked = false;
        bool badMarker = false;
        while (i < line.size() && line[i] == '@') {
            if (marked) {
                badMarker = true;
                break;
            }
            // OpenSSH ends the marker at the first blank anywhere in the rest of the line, and
            // only when there is none at the first tab: "@revoked<TAB>*<TAB>key" is a marker, but
            // in "@revoked<TAB>host key" the marker would run up to the blank and is refused.
            const std::string_view rest = line.substr(i);
            std::size_t end = rest.find(' ');
            if (end == std::string_view::npos)
                end = rest.find('\t');
            if (end == std::string_view::npos || end < 2 || end >= kMarkerMax) {
                badMarker = true;
                break;
            }
            const std::string_view word = rest.substr(0, end);
            if (word == "@cert-authority") {
                entry.mark = knownHostsEntry::certAuthority;
            } else if (word == "@revoked") {
                entry.mark = knownHostsEntry::revoked;
            } else {
                badMarker = true;
                break;
            }
            marked = true;
            i += end;
            while (i < line.size() && isBlank(line[i]))
                ++i;
        }
        if (badMarker)
            continue;

        std::size_t end = i;
        while (end < line.size() && !isBlank(line[end]))
            ++end;
        const std::string_view hosts = line.substr(i, end - i);
        bool applies = false;
        if (hosts.starts_with('|')) {
            // Names are hashed as they were written: the address as given and in lower case.
            applies = matchesHashed(hosts, address) || matchesHashed(hosts, host);
        } else {
            applies = matchPatternList(host, hosts) == 1;
        }
        if (!applies)
            continue;

        i = end;
        while (i < line.size() && isBlank(line[i]))
            ++i;
        if (i == line.size() || line[i] == '#')
            continue;
        end = i;
        while (end < line.size() && !isBlank(line[end]))
            ++end;
        const std::string_view type = line.substr(i, end - i);
        i = end;
        while (i < line.size() && isBlank(line[i]))
            ++i;
        end = i;
        while (end < line.size() && !isBlank(line[end]))
            ++end;
        auto blob = readKey(type, line.substr(i, end - i));
        if (!blob)
            continue;
        entry.type = std::string(type);
        entry.blob = std::move(*blob);
        out.push_back(std::move(entry));
    }
    return out;
}

}  // namespace qv
