// The image archive's own account of its image, and Docker's answer held against it.
#include "images/image_identity.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/gzip_reader.hpp"
#include "core/hex.hpp"
#include "core/os_error.hpp"
#include "core/text.hpp"
#include "core/ustar.hpp"

namespace qv {
namespace {

// Stands for every flaw in the content; errors from the context or from reading are passed on as
// they are.
constexpr const char* kUnreadable = "Das Helper-Image enthält keine lesbare Image-Beschreibung.";
// manifest.json and the configuration are small; nothing larger is kept in memory.
constexpr std::uint64_t kMaxDescription = kMaxImageDescription;

// Reads an open file from a position of its own.
class positionalReader final : public Reader {
  public:
    positionalReader(const Context& ctx, int fd) : ctx_(ctx), fd_(fd) {}
    // Checks the context before each read, so a long scan ends at the next piece once the context
    // does.
    Result<std::size_t> read(std::span<char> buf) override {
        if (auto err = ctx_.err())
            return fail(*err);
        // A read interrupted by a signal is repeated at the same offset, since offset_ moves only
        // on success.
        for (;;) {
            const ssize_t n = ::pread(fd_, buf.data(), buf.size(), offset_);
            if (n >= 0) {
                offset_ += n;
                return static_cast<std::size_t>(n);
            }
            if (errno != EINTR)
                return fail(osError(errno, "read"));
        }
    }

  private:
    // Held by reference, so the context must outlive the reader.
    const Context& ctx_;
    int fd_;
    // Starts at the beginning of the file, wherever the descriptor's own position stands.
    off_t offset_ = 0;
};

// Hands out a few bytes already read, then the rest of the stream.
class prefixReader final : public Reader {
  public:
    prefixReader(std::string prefix, Reader& rest) : prefix_(std::move(prefix)), rest_(rest) {}
    // One call never mixes the two sources: with 2 bytes held and a 512-byte buffer it returns 2,
    // and the next call reads from rest_. Callers must therefore cope with short reads, as
    // plainReader's readFull does.
    Result<std::size_t> read(std::span<char> buf) override {
        if (prefix_.empty())
            return rest_.read(buf);
        const std::size_t n = std::min(buf.size(), prefix_.size());
        std::memcpy(buf.data(), prefix_.data(), n);
        prefix_.erase(0, n);
        return n;
    }

  private:
    std::string prefix_;
    Reader& rest_;
};

// An uncompressed tar stream, which Docker's load takes as well.
class plainReader {
  public:
    explicit plainReader(Reader& source) : source_(source) {}
    // Repeats short reads until n bytes are there. A count below n means the source ended, which
    // scanArchive takes as a broken archive; a read error discards what was gathered.
    Result<std::size_t> readFull(unsigned char* buf, std::size_t n) {
        std::size_t got = 0;
        while (got < n) {
            auto r = source_.read(std::span(reinterpret_cast<char*>(buf) + got, n - got));
            if (!r)
                return std::unexpected(r.error());
            if (*r == 0)
                break;
            got += *r;
        }
        return got;
    }

  private:
    Reader& source_;
};

bool isDigest(std::string_view s) {
    // 71 is the 7 characters of the prefix plus 64 hex digits. Callers rely on this check before
    // they cut the digits off with substr(7).
    if (s.size() != 71 || !s.starts_with("sha256:"))
        return false;
    for (char c : s.substr(7))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

// A configuration's members without the empty ones: the two stores write an unset field as
// null, as "", as false or leave it out.
nlohmann::json meaningful(const nlohmann::json& config) {
    // Anything but an object, a missing configuration included, becomes {} and so equals a
    // configuration with only empty members.
    nlohmann::json out = nlohmann::json::object();
    if (!config.is_object())
        return out;
    // Only the top level is filtered: {"User":"","Tty":false,"Env":["A=1"]} becomes
    // {"Env":["A=1"]}. Numbers stay, zero included, and nested values are kept as they are.
    for (const auto& [key, value] : config.items()) {
        if (value.is_null() || (value.is_boolean() && !value.get<bool>()) ||
            (value.is_string() && value.get<std::string>().empty()) ||
            ((value.is_array() || value.is_object()) && value.empty()))
            continue;
        out[key] = value;
    }
    return out;
}

// A single element that is not a string rejects the whole list. An empty array is a valid empty
// list, so callers that need elements must test for that.
std::optional<std::vector<std::string>> stringList(const nlohmann::json& v) {
    if (!v.is_array())
        return std::nullopt;
    std::vector<std::string> out;
    for (const auto& e : v) {
        if (!e.is_string())
            return std::nullopt;
        out.push_back(e.get<std::string>());
    }
    return out;
}

std::optional<nlohmann::json> parse(std::string_view text) {
    nlohmann::json v = nlohmann::json::parse(text, nullptr, false);
    if (v.is_discarded())
        return std::nullopt;
    return v;
}

// Does not hash configText itself: the caller must already have matched its SHA-256 to the
// record's ImageID, because the identity takes that ID over unchecked.
Result<imageIdentity> describe(std::string_view manifestText, std::string_view configText,
                               const std::string& configName, const imageRecord& record) {
    auto manifest = parse(manifestText);
    if (!manifest || !manifest->is_array() || manifest->size() != 1 || !(*manifest)[0].is_object())
        return fail(kUnreadable);
    const nlohmann::json& image = (*manifest)[0];
    // Ties the manifest to the very entry whose digest matched. The contains test must come first,
    // since operator[] on a const object requires the key to exist.
    if (!image.contains("Config") || !image["Config"].is_string() ||
        image["Config"].get<std::string>() != configName)
        return fail(kUnreadable);
    imageIdentity identity;
    identity.id = record.ImageID;
    // Missing or null tags are fine and leave the list empty; a malformed list is not.
    if (image.contains("RepoTags") && !image["RepoTags"].is_null()) {
        auto tags = stringList(image["RepoTags"]);
        if (!tags)
            return fail(kUnreadable);
        identity.tags = std::move(*tags);
    }

    auto config = parse(configText);
    if (!config || !config->is_object())
        return fail(kUnreadable);
    // Yields "" for a missing or non-string member, which then fails the comparisons below.
    const auto text = [&](const char* key) {
        return config->contains(key) && (*config)[key].is_string()
                   ? (*config)[key].get<std::string>()
                   : std::string();
    };
    identity.os = text("os");
    identity.architecture = text("architecture");
    if (identity.os != "linux" || identity.architecture != record.Architecture)
        return fail(kUnreadable);
    if (!config->contains("rootfs") || !(*config)["rootfs"].is_object())
        return fail(kUnreadable);
    // A missing diff_ids turns into null here, which stringList refuses; an empty list is refused
    // as well, as there would be no layers to compare.
    auto layers = stringList((*config)["rootfs"].value("diff_ids", nlohmann::json()));
    if (!layers || layers->empty())
        return fail(kUnreadable);
    identity.layers = std::move(*layers);
    identity.config = config->contains("config") ? (*config)["config"] : nlohmann::json::object();
    if (!identity.config.is_object())
        return fail(kUnreadable);
    return identity;
}

// Works on anything with readFull, so gzipReader and plainReader share one scan. The ImageID must
// have passed isDigest, or substr(7) could throw.
template <typename Blocks>
Result<imageIdentity> scanArchive(const Context& ctx, Blocks& in, const imageRecord& record) {
    const std::string configHex = record.ImageID.substr(7);
    std::optional<std::string> manifest;
    std::optional<std::string> config;
    std::string configName;
    for (;;) {
        // Tested before the next header is read, so the two entries may come in either order and
        // nothing after the second is read.
        if (manifest && config)
            return describe(*manifest, *config, configName, record);
        if (auto err = ctx.err())
            return fail(*err);
        tarBlock header{};
        auto got = in.readFull(header.data(), kTarBlock);
        if (!got)
            return std::unexpected(got.error());
        // A zero block marks the end of a tar; reaching it here means that one of the two entries
        // was not found.
        if (*got != kTarBlock || tarZeroBlock(header) || !tarChecksumValid(header))
            return fail(kUnreadable);
        const auto size = tarEntrySize(header);
        if (!size)
            return fail(kUnreadable);
        // Offset 156 is ustar's type flag; '0' and the older NUL both mean a regular file.
        const char type = static_cast<char>(header[156]);
        const std::string name = tarEntryName(header);
        // Contents fill whole blocks, so with 512-byte blocks an entry of 1000 bytes takes up
        // 1024, and the next header starts only after those.
        std::uint64_t left = tarPadded(*size);
        // Only a small regular file can be the manifest or the configuration; the rest is
        // read past.
        if ((type == '0' || type == '\0') && *size <= kMaxDescription) {
            // Reads the padding along with the content so the stream stands at the next header,
            // then cuts it off, since the digest covers the content alone.
            std::string data(static_cast<std::size_t>(left), '\0');
            auto r = in.readFull(reinterpret_cast<unsigned char*>(data.data()), data.size());
            if (!r)
                return std::unexpected(r.error());
            if (*r != data.size())
                return fail(kUnreadable);
            data.resize(static_cast<std::size_t>(*size));
            left = 0;
            // The manifest is found by name, the configuration by digest whatever its name; that
            // name is kept for describe to compare with the manifest's. Of several manifests read
            // before the configuration is found, the last counts.
            if (name == "manifest.json")
                manifest = std::move(data);
            else if (!config && sha256Hex(data) == configHex) {
                config = std::move(data);
                configName = name;
            }
        }
        unsigned char skip[64 * kTarBlock];
        // The stream can only go forward, so large entries are read and thrown away in pieces.
        // With 512-byte blocks, 70144 bytes go as 32768, 32768 and 4608.
        while (left > 0) {
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof skip));
            auto r = in.readFull(skip, want);
            if (!r)
                return std::unexpected(r.error());
            if (*r != want)
                return fail(kUnreadable);
            left -= want;
        }
    }
}

}  // namespace

Result<imageIdentity> readImageIdentity(const Context& ctx, Reader& archive,
                                        const imageRecord& record) {
    // Must precede the scan, which cuts the digits out of the ID without checking it.
    if (!isDigest(record.ImageID))
        return fail(kUnreadable);
    // gzip's magic bytes tell a compressed archive from a plain tar.
    std::string magic(2, '\0');
    // The source cannot be rewound, so the two bytes taken for the test are put back in front
    // through prefixReader.
    plainReader head(archive);
    auto got = head.readFull(reinterpret_cast<unsigned char*>(magic.data()), magic.size());
    if (!got)
        return std::unexpected(got.error());
    // An archive shorter than two bytes leaves a shorter string, matches no magic and then fails
    // as a plain tar without a full header.
    magic.resize(*got);
    // Takes a copy of the bytes, as they are still compared on the next line.
    prefixReader whole(magic, archive);
    if (magic == "\x1f\x8b") {
        gzipReader in(whole, kUnreadable);
        return scanArchive(ctx, in, record);
    }
    plainReader in(whole);
    return scanArchive(ctx, in, record);
}

Result<imageIdentity> readImageIdentity(const Context& ctx, int fd, const imageRecord& record) {
    positionalReader file(ctx, fd);
    return readImageIdentity(ctx, file, record);
}

Result<imageIdentity> readImageIdentity(std::string_view manifest, const std::string& configName,
                                        std::string_view config, const imageRecord& record) {
    // The conditions run in this order for a reason: the ID is validated before substr(7), and
    // oversized texts are refused before being hashed.
    if (!isDigest(record.ImageID) || manifest.size() > kMaxDescription ||
        config.size() > kMaxDescription || sha256Hex(config) != record.ImageID.substr(7))
        return fail(kUnreadable);
    return describe(manifest, config, configName, record);
}

// Applies the same one-image rule as describe. An empty name counts as none, so the caller never
// looks for an entry without a name.
std::optional<std::string> manifestConfigName(std::string_view manifest) {
    auto parsed = parse(manifest);
    if (!parsed || !parsed->is_array() || parsed->size() != 1 || !(*parsed)[0].is_object())
        return std::nullopt;
    const nlohmann::json& image = (*parsed)[0];
    if (!image.contains("Config") || !image["Config"].is_string())
        return std::nullopt;
    std::string name = image["Config"].get<std::string>();
    if (name.empty())
        return std::nullopt;
    return name;
}

namespace {

// Docker's answer to a confirmation: the storage status and the one image's inspection.
struct inspection {
    nlohmann::json image;
    bool containerdStore = false;
    // Gives "" for a missing or non-string member, so an incomplete inspection fails the
    // comparisons instead of throwing.
    std::string text(const char* key) const {
        return image.contains(key) && image[key].is_string() ? image[key].get<std::string>()
                                                             : std::string();
    }
};

std::optional<inspection> readAnswer(std::string_view answer) {
    // Blank lines say nothing (Docker 26 prints one for an image it does not find by ID);
    // any other line beyond the two is more than one image, or something else besides.
    std::vector<std::string_view> lines;
    while (!answer.empty()) {
        // Without a newline find returns npos, which min turns into the rest of the text as the
        // last line.
        const std::size_t end = std::min(answer.find('\n'), answer.size());
        const std::string_view line = trimAsciiSpace(answer.substr(0, end));
        if (!line.empty())
            lines.push_back(line);
        // Skips the newline too, but never past the end: for a last line of 5 characters without
        // one, end is 5 and min(6, 5) removes 5.
        answer.remove_prefix(std::min(end + 1, answer.size()));
    }
    if (lines.size() != 2)
        return std::nullopt;
    auto status = parse(lines[0]);
    auto image = parse(lines[1]);
    if (!status || !image || !image->is_object())
        return std::nullopt;
    // Searches the status as text, so the marker is found at whatever depth it stands. A status
    // that is valid JSON but no array, such as null, counts as the classic store.
    return inspection{std::move(*image),
                      status->is_array() &&
                          status->dump().find("io.containerd.snapshotter") != std::string::npos};
}

}  // namespace

std::optional<std::string> confirmedImage(const imageIdentity& identity, std::string_view answer) {
    const auto found = readAnswer(answer);
    if (!found)
        return std::nullopt;
    const bool containerdStore = found->containerdStore;
    const nlohmann::json* image = &found->image;

    const auto text = [&](const char* key) { return found->text(key); };
    const std::string id = text("Id");
    // In the classic store a different ID ends the matter. In containerd's store it may differ,
    // and the checks below decide alone.
    if (!isDigest(id) || (id != identity.id && !containerdStore))
        return std::nullopt;
    if (text("Os") != identity.os || text("Architecture") != identity.architecture)
        return std::nullopt;
    if (!image->contains("RootFS") || !(*image)["RootFS"].is_object())
        return std::nullopt;
    auto layers = stringList((*image)["RootFS"].value("Layers", nlohmann::json()));
    // Compares count and order as well as digests, since the same layers stacked differently make
    // another image.
    if (!layers || *layers != identity.layers)
        return std::nullopt;
    const nlohmann::json config = image->contains("Config") ? (*image)["Config"] : nlohmann::json();
    // Both sides are filtered alike, so an unset field written as "" by one store and left out by
    // the other does not count as a difference.
    if (meaningful(config) != meaningful(identity.config))
        return std::nullopt;
    // Docker's own ID is returned, not the record's, because under containerd's store the two can
    // differ and Docker knows the image by this one.
    return id;
}

std::optional<std::string> confirmedByImageId(const imageRecord& record, std::string_view answer) {
    const auto found = readAnswer(answer);
    // Under containerd's store the ID is not the configuration's digest, so equality with the
    // ImageID would not carry the proof this shortcut rests on; confirmedImage has to be used
    // there.
    if (!found || found->containerdStore || !isDigest(record.ImageID))
        return std::nullopt;
    // An absent Id, Os or Architecture reads as "" and is refused here, the ImageID being already
    // known to be a full digest.
    if (found->text("Id") != record.ImageID || found->text("Os") != "linux" ||
        found->text("Architecture") != record.Architecture)
        return std::nullopt;
    return record.ImageID;
}

}  // namespace qv
