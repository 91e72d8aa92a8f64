// Loading the embedded image manifest: lenient decoding, the release's consistency rules and
// the image folder beside the running executable or where an installation put the images.
#include "images/image_bundle.hpp"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
// GCC 12 reports false maybe-uninitialized warnings inside <regex> under the sanitizers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop

#include <nlohmann/json.hpp>

#include "core/embedded.hpp"
#include "core/hex.hpp"
#include "core/os_error.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif
#include <unistd.h>

namespace qv {
namespace {

// Returned both for JSON that does not decode and for a record that breaks one of validRecord's
// rules.
constexpr const char* kInvalidMetadata = "Das Installer-Paket enthält ungültige Image-Metadaten.";
// Returned only when the manifest lists no images while the prebuilt switch is on; with the switch
// off the same manifest is no error.
constexpr const char* kImageMissing =
    "Das fertige Helper-Image fehlt im Installer-Paket. Bitte das vollständige Paket erneut "
    "herunterladen.";
// Returned when the schema is not 1 or the payload's SHA-256 differs from the one the manifest
// states.
constexpr const char* kMismatch =
    "Helper-Image und Installer-Konfiguration passen nicht zusammen. Bitte ein vollständiges "
    "Paket verwenden.";

const std::regex& digestPattern() {
    // A function-local static is built on the first call, so the pattern is ready even if another
    // static initializer asks for it before digestPatternAtStart runs.
    static const std::regex pattern("^[a-f0-9]{64}$", std::regex::ECMAScript);
    return pattern;
}
// Compiled when the program starts, not on the first installation.
[[maybe_unused]] const std::regex& digestPatternAtStart = digestPattern();

struct manifest {
    // Zero stands for a missing key. Only 1 is accepted later, so a manifest that lists images but
    // no schema is refused.
    std::int64_t Schema = 0;
    std::vector<imageRecord> Images;
    std::string HelperPayloadSHA256;
};

using json = nlohmann::ordered_json;

// Lenient decoding: keys matched without regard to letter case, unknown keys ignored, null and
// missing keys leave the zero value, a value of another JSON type is a decoding failure.
bool decodeString(const json& v, std::string& out) {
    // Null returns before out is touched, so a value set earlier under another spelling of the key
    // survives it.
    if (v.is_null())
        return true;
    if (!v.is_string())
        return false;
    out = v.get<std::string>();
    return true;
}

bool decodeInt(const json& v, std::int64_t& out) {
    if (v.is_null())
        return true;
    // The JSON library stores a parsed 5 as unsigned and -5 as signed, and is_number_integer holds
    // for both, so the unsigned case is kept out here and range-checked below.
    if (v.is_number_integer() && !v.is_number_unsigned()) {
        out = v.get<std::int64_t>();
        return true;
    }
    // The bound keeps the cast from turning negative: 9223372036854775807 is accepted, while
    // 9223372036854775808 falls through to the failure, as do 1.0 and "1".
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= INT64_MAX) {
        out = static_cast<std::int64_t>(v.get<std::uint64_t>());
        return true;
    }
    return false;
}

bool decodeRecord(const json& v, imageRecord& r) {
    // A null entry decodes to an empty record, which validRecord refuses later because its
    // architecture is empty.
    if (v.is_null())
        return true;
    if (!v.is_object())
        return false;
    for (const auto& [key, value] : v.items()) {
        // Stays true when no key matches, which is how unknown keys are passed over.
        bool ok = true;
        if (equalsIgnoringAsciiCase(key, "architecture"))
            ok = decodeString(value, r.Architecture);
        else if (equalsIgnoringAsciiCase(key, "file"))
            ok = decodeString(value, r.File);
        else if (equalsIgnoringAsciiCase(key, "sha256"))
            ok = decodeString(value, r.SHA256);
        else if (equalsIgnoringAsciiCase(key, "bytes"))
            ok = decodeInt(value, r.Bytes);
        else if (equalsIgnoringAsciiCase(key, "imageID"))
            ok = decodeString(value, r.ImageID);
        // The record may be half filled at this point; decodeManifest drops it and fails the whole
        // load.
        if (!ok)
            return false;
    }
    return true;
}

bool decodeManifest(std::string_view text, manifest& m) {
    // With exceptions turned off, malformed text comes back as a discarded value instead of being
    // thrown.
    json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded())
        return false;
    // A manifest of just null leaves m at its defaults, so the loader sees it as one without
    // images.
    if (doc.is_null())
        return true;
    if (!doc.is_object())
        return false;
    for (const auto& [key, value] : doc.items()) {
        if (equalsIgnoringAsciiCase(key, "schema")) {
            if (!decodeInt(value, m.Schema))
                return false;
        } else if (equalsIgnoringAsciiCase(key, "helperPayloadSHA256")) {
            if (!decodeString(value, m.HelperPayloadSHA256))
                return false;
        } else if (equalsIgnoringAsciiCase(key, "images")) {
            // Unlike the scalar members, where null keeps the earlier value, a null here empties a
            // list decoded under another spelling of the key.
            if (value.is_null()) {
                m.Images.clear();
                continue;
            }
            if (!value.is_array())
                return false;
            // Collected apart and moved in at the end, so a second list under another spelling
            // replaces the first instead of adding to it.
            std::vector<imageRecord> images;
            for (const auto& item : value) {
                imageRecord r;
                if (!decodeRecord(item, r))
                    return false;
                images.push_back(std::move(r));
            }
            m.Images = std::move(images);
        }
    }
    return true;
}

// The rules for the record at index i, in the order they are tested.
bool validRecord(const std::vector<imageRecord>& records, std::size_t i) {
    const imageRecord& r = records[i];
    if (r.Architecture != "amd64" && r.Architecture != "arm64")
        return false;
    // Only earlier records are compared: with amd64, arm64, amd64 the check passes at index 0 and
    // fails at index 2. The loader therefore has to call this for every index.
    for (std::size_t j = 0; j < i; ++j) {
        if (records[j].Architecture == r.Architecture)
            return false;
    }
    // The last path element must be the whole name: not empty and without a folder part.
    if (r.File.empty() || r.File.find('/') != std::string::npos)
        return false;
    if (!r.File.ends_with(".tar.gz"))
        return false;
    if (!isHexDigest(r.SHA256))
        return false;
    if (r.Bytes < 1)
        return false;
    // The prefix test comes first because it guarantees at least 7 characters, without which
    // substr(7) would throw.
    std::string_view id = r.ImageID;
    return id.starts_with("sha256:") && isHexDigest(id.substr(7));
}

}  // namespace

bool isHexDigest(std::string_view text) {
    return std::regex_match(text.begin(), text.end(), digestPattern());
}

std::string imageFolderFor(std::string_view resolvedExecutable) {
    // For .../Contents/MacOS/setup the folder is .../Contents/MacOS, so the result is
    // .../Contents/Resources/helper-images; for /opt/x/setup it is /opt/x/helper-images.
    std::filesystem::path folder = std::filesystem::path(resolvedExecutable).parent_path();
    if (folder.filename() == "MacOS") {
        return (folder.parent_path() / "Resources" / "helper-images").string();
    }
    return (folder / "helper-images").string();
}

std::string_view installedImageFolder() {
    return QV_INSTALLED_IMAGE_FOLDER;
}

std::string findImageFolder(std::string_view resolvedExecutable) {
    namespace fs = std::filesystem;
    const fs::path folder = fs::path(resolvedExecutable).parent_path();
    std::string beside = imageFolderFor(resolvedExecutable);
    // In an app bundle the path is returned without looking whether it exists.
    if (folder.filename() == "MacOS")
        return beside;
    // The error_code overload does not throw; a folder that cannot be examined counts as absent.
    std::error_code ec;
    if (fs::is_directory(beside, ec))
        return beside;
    // Installed with cmake --install or the Debian package: bin/ and share/<package>/ side by side.
    const fs::path installed = (folder / installedImageFolder()).lexically_normal();
    // Normalizing is purely textual: /usr/bin joined with ../share/p/helper-images becomes
    // /usr/share/p/helper-images. This relies on the executable's links having been resolved
    // beforehand.
    if (fs::is_directory(installed, ec))
        return installed.string();
    return beside;
}

Result<std::string> resolveLinks(const std::string& path) {
    // Given a null buffer, realpath allocates the result itself, so it has to be released with
    // free once copied. It also fails when the path does not exist.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved)
        return fail(osError(errno, "realpath " + path));
    std::string out(resolved);
    std::free(resolved);
    return out;
}

Result<std::string> resolvedExecutablePath() {
#if defined(__APPLE__)
    uint32_t size = 0;
    // This first call fails on purpose: it only writes the needed buffer size, terminator
    // included, into size.
    _NSGetExecutablePath(nullptr, &size);
    std::string path(size, '\0');
    if (size == 0 || _NSGetExecutablePath(path.data(), &size) != 0) {
        return fail("cannot find executable path");
    }
    // Cuts the terminator and whatever follows it, which would otherwise stay part of the string.
    path.resize(std::strlen(path.c_str()));
    return resolveLinks(path);
#elif defined(__linux__)
    std::string path(PATH_MAX, '\0');
    ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0)
        return fail(osError(errno, "readlink /proc/self/exe"));
    // readlink truncates silently and adds no terminator, so a completely filled buffer may hold a
    // cut path and is refused.
    if (static_cast<std::size_t>(n) >= path.size()) {
        return fail(osError(ENAMETOOLONG, "readlink /proc/self/exe"));
    }
    path.resize(static_cast<std::size_t>(n));
    return resolveLinks(path);
#else
    return fail("cannot find executable path");
#endif
}

BundleLoad loadImageBundleFrom(std::string_view manifestText, std::string_view helperPayload,
                               bool prebuiltSwitch, const ExecutablePathFn& executablePath) {
    manifest m;
    if (!decodeManifest(manifestText, m))
        return {nullptr, Error(kInvalidMetadata)};
    // Tested before schema and payload, so an empty manifest such as {} yields neither bundle nor
    // error whatever its other members say.
    if (m.Images.empty()) {
        if (prebuiltSwitch)
            return {nullptr, Error(kImageMissing)};
        return {};
    }
    if (m.Schema != 1 || sha256Hex(helperPayload) != m.HelperPayloadSHA256) {
        return {nullptr, Error(kMismatch)};
    }
    // All records must pass; one bad record rejects the bundle, even if it is for another
    // architecture than the one needed.
    for (std::size_t i = 0; i < m.Images.size(); ++i) {
        if (!validRecord(m.Images, i))
            return {nullptr, Error(kInvalidMetadata)};
    }
    // Asked for only once the manifest is accepted, so a path error cannot hide a metadata error.
    auto exe = executablePath();
    if (!exe)
        return {nullptr, exe.error()};
    auto bundle = std::make_shared<imageBundle>();
    bundle->root = findImageFolder(*exe);
    bundle->records = std::move(m.Images);
    return {std::move(bundle), std::nullopt};
}

BundleLoad loadImageBundle() {
    return loadImageBundleFrom(embeddedImageManifest(), embeddedHelperPayload(),
                               settings::switchOn(settings::prebuiltImageSwitch),
                               resolvedExecutablePath);
}

}  // namespace qv
