// The lines of an OpenSSH known_hosts file, read as OpenSSH reads them: which lines hold a key
// for an address, with their marker and key.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// One line of the file that holds a key for the looked-up address.
struct knownHostsEntry {
    enum marker { plain, certAuthority, revoked } mark = plain;
    std::size_t line = 0;  // 1-based
    std::string type;      // the key type field, as written
    std::string blob;      // the key's wire encoding, decoded
};

// The lines of the contents that apply to the address ("host" or "[host]:port"), read as
// OpenSSH reads a known_hosts file: blank lines and comments skipped, blanks and tabs separating
// fields, comma-separated patterns with "*", "?" and "!" matched without regard to case, hashed
// names ("|1|salt|hash"), one optional "@cert-authority" or "@revoked" marker. A line that does not
// parse (unknown marker or key type, no key, broken Base64, a key of another type than named) is
// skipped as OpenSSH skips it: it says nothing about any key, and the lines around it keep
// their full weight.
std::vector<knownHostsEntry> knownHostsEntries(std::string_view contents, std::string_view address);

// The type name at the start of a key's wire encoding; nothing when the encoding is too short
// to hold it.
std::optional<std::string_view> wireKeyTypeName(std::string_view blob);

}  // namespace qv
