// The installation archive is written with a small USTAR codec of our own: payload headers are
// copied as raw 512-byte blocks, so every header field stays exactly as the payload has it.
#include "install/archive.hpp"

#include <zlib.h>

#include <array>
#include <cstring>
#include <vector>

#include "core/gzip_reader.hpp"
#include "core/reader.hpp"
#include "core/ustar.hpp"
#include "install/config_files.hpp"

namespace qv {

namespace {

// Builds the gzip-compressed tar that is unpacked into the install root, and works out its size
// beforehand. archiveWithConfiguration reads the payload header by header, checks each entry and
// passes it unchanged through GzipWriter; the entries from generatedFiles follow, and two zero
// blocks close the stream. archiveContentBytes uses the same generatedFiles but only adds up
// lengths, so a change to the entry layout has to be made in both. A failed read, check or write
// gives an error and no partial archive.
constexpr std::size_t kBlock = kTarBlock;
using Block = tarBlock;

constexpr const char* kUnreadablePayloadMessage = "Das Helper-Paket konnte nicht gelesen werden.";
constexpr const char* kArchiveWriteMessage =
    "Das Installationsarchiv konnte nicht geschrieben werden.";

// Compresses into a growing buffer at the default level.
class GzipWriter {
  public:
    // Window bits 15 plus 16 ask zlib for a gzip wrapper instead of its own. A constructor returns
    // no Status, so a failed init stays in ok_: pump reports it and the destructor skips
    // deflateEnd.
    GzipWriter() {
        ok_ = deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8,
                           Z_DEFAULT_STRATEGY) == Z_OK;
    }
    ~GzipWriter() {
        if (ok_)
            deflateEnd(&stream_);
    }
    // The zlib state belongs to this one z_stream; a copy would release it a second time.
    GzipWriter(const GzipWriter&) = delete;
    GzipWriter& operator=(const GzipWriter&) = delete;

    Status write(const unsigned char* data, std::size_t n) { return pump(data, n, Z_NO_FLUSH); }
    // Moves the buffer out, so the writer is spent afterwards: call it once, after the last write.
    Result<std::string> finish() {
        if (auto st = pump(nullptr, 0, Z_FINISH); !st)
            return std::unexpected(st.error());
        return std::move(out_);
    }

  private:
    Status pump(const unsigned char* data, std::size_t n, int flush) {
        if (!ok_)
            return fail(kArchiveWriteMessage);
        stream_.next_in = const_cast<Bytef*>(data);
        stream_.avail_in = static_cast<uInt>(n);
        for (;;) {
            unsigned char chunk[65536];
            stream_.next_out = chunk;
            stream_.avail_out = sizeof chunk;
            const int rc = deflate(&stream_, flush);
            // Z_BUF_ERROR is no failure here: it only says that no progress was possible, as when
            // writePadded passes zero bytes of padding.
            if (rc == Z_STREAM_ERROR)
                return fail(kArchiveWriteMessage);
            out_.append(reinterpret_cast<char*>(chunk), sizeof chunk - stream_.avail_out);
            // While writing, a completely filled chunk may leave output pending inside zlib, so
            // the loop runs until space is left over. When finishing, only Z_STREAM_END shows that
            // the gzip trailer is out.
            if (flush == Z_FINISH ? rc == Z_STREAM_END
                                  : (stream_.avail_in == 0 && stream_.avail_out != 0))
                return {};
        }
    }

    z_stream stream_{};
    bool ok_ = false;
    std::string out_;
};

// Lexical cleaning as a path library does it: repeated slashes, "." and "name/.." removed.
std::string cleanPath(std::string_view p) {
    if (p.empty())
        return ".";
    const bool rooted = p.front() == '/';
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    // The bound includes p.size(), so a trailing slash yields one last empty part, which is
    // dropped: "app/" becomes "app".
    while (i <= p.size()) {
        std::size_t j = p.find('/', i);
        if (j == std::string_view::npos)
            j = p.size();
        std::string_view part = p.substr(i, j - i);
        if (part.empty() || part == ".") {
        } else if (part == "..") {
            // A ".." removes the name before it. With none left it is kept in a relative path and
            // dropped at the root: "a/../../b" gives "../b", but "/../b" gives "/b".
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!rooted)
                parts.push_back(part);
        } else {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out = rooted ? "/" : "";
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k)
            out += '/';
        out += parts[k];
    }
    if (out.empty())
        out = ".";
    return out;
}

// Fills len - 1 places with zero-padded octal digits and ends the field with NUL. The value must
// fit those places. A size of 1000 in a 12-byte field becomes "00000001750".
void writeOctal(Block& b, std::size_t off, std::size_t len, std::uint64_t value) {
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + (value & 7)));
        value >>= 3;
    } while (value);
    while (digits.size() < len - 1)
        digits.insert(digits.begin(), '0');
    std::memcpy(b.data() + off, digits.data(), len - 1);
    b[off + len - 1] = 0;
}

// A fresh USTAR header for a generated file: mode 0600, owner 0, time 0, no owner names.
Block generatedHeader(std::string_view name, std::size_t size) {
    Block b{};
    // The name is copied without a length check, so it must fit the 100 bytes before the mode
    // field.
    std::memcpy(b.data(), name.data(), name.size());
    writeOctal(b, 100, 8, 0600);
    writeOctal(b, 108, 8, 0);
    writeOctal(b, 116, 8, 0);
    writeOctal(b, 124, 12, size);
    writeOctal(b, 136, 12, 0);
    b[156] = '0';
    std::memcpy(b.data() + 257,
                "ustar\0"
                "00",
                8);
    writeOctal(b, 329, 8, 0);
    writeOctal(b, 337, 8, 0);
    // The checksum is defined over the header with its own field read as eight spaces, so they
    // must be in place before summing and every other field must already be final.
    std::memset(b.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : b)
        sum += c;
    // Six digits and a NUL fill bytes 148 to 154; the space after them completes the field.
    writeOctal(b, 148, 7, sum);
    b[155] = ' ';
    return b;
}

Status writePadded(GzipWriter& out, std::string_view data) {
    if (auto st = out.write(reinterpret_cast<const unsigned char*>(data.data()), data.size()); !st)
        return st;
    static const Block zero{};
    // The outer remainder turns a full block of padding into none: 700 bytes get 324, 1024 bytes
    // get 0.
    const std::size_t pad = (kBlock - data.size() % kBlock) % kBlock;
    return out.write(zero.data(), pad);
}

}  // namespace

// Demands a name that is already in clean form instead of cleaning it, because the header is
// copied raw and extraction sees the name as sent. This also refuses the empty name, "a//b" and
// "a/../b". "data" is barred because composeFile mounts that folder as the helper's /data.
bool acceptablePayloadName(std::string_view name) {
    if (name == "data" || name.starts_with("data/"))
        return false;
    if (name.starts_with("/") || name.starts_with("../"))
        return false;
    // "." and ".." survive cleaning unchanged but are no file inside the install root.
    if (name == "." || name == "..")
        return false;
    return cleanPath(name) == name;
}

namespace {

struct generatedFile {
    std::string_view name;
    std::string text;
};

// The three generated files in archive order.
std::vector<generatedFile> generatedFiles(const installPlan& plan, const surveyFindings& found,
                                          const imageRecord* image) {
    std::vector<generatedFile> files;
    files.push_back({"docker-compose.yaml", installedComposeFile(plan, found, image)});
    files.push_back({"helper.env", helperEnvFile(plan)});
    files.push_back({"Quorvia-Verbindung.json", connectionFile(finalRecord(plan, found))});
    return files;
}

}  // namespace

std::string installedComposeFile(const installPlan& plan, const surveyFindings& found,
                                 const imageRecord* image) {
    std::string compose = composeFile(plan, found);
    if (image) {
        // The search text must match the line in composeFile to the byte; if the indentation there
        // changes, the build line stays in. Without a match the text is left as it is.
        if (auto pos = compose.find("    build: .\n"); pos != std::string::npos)
            compose.erase(pos, std::string_view("    build: .\n").size());
        if (auto pos = compose.find(kBuildImageTag); pos != std::string::npos)
            compose.replace(pos, kBuildImageTag.size(), image->ImageID);
    }
    return compose;
}

Result<std::uint64_t> archiveContentBytes(std::string_view payload, const installPlan& plan,
                                          const surveyFindings& found, const imageRecord* image) {
    // The payload's tar stream as it is (its own end marker counted too), then each generated
    // entry with its header and padding, then the end marker.
    std::uint64_t total = 0;
    StringReader source(payload);
    gzipReader in(source, kUnreadablePayloadMessage);
    std::array<unsigned char, 64 * kBlock> buf;
    for (;;) {
        auto got = in.readFull(buf.data(), buf.size());
        if (!got)
            return std::unexpected(got.error());
        total += *got;
        // A short read marks the end of the payload; only a full buffer can have more behind it.
        if (*got < buf.size())
            break;
    }
    // Each text is rounded up to whole blocks after its header block: 700 bytes count as 512 +
    // 1024 = 1536.
    for (const generatedFile& f : generatedFiles(plan, found, image))
        total += kBlock + (f.text.size() + kBlock - 1) / kBlock * kBlock;
    return total + 2 * kBlock;
}

Result<std::string> archiveWithConfiguration(std::string_view payload, const installPlan& plan,
                                             const surveyFindings& found,
                                             const imageRecord* image) {
    StringReader source(payload);
    gzipReader in(source, kUnreadablePayloadMessage);
    GzipWriter out;
    for (;;) {
        Block header{};
        auto got = in.readFull(header.data(), kBlock);
        if (!got)
            return std::unexpected(got.error());
        if (*got == 0)
            break;  // stream ends at an entry boundary
        if (*got != kBlock)
            return fail(kUnreadablePayloadMessage);
        if (tarZeroBlock(header)) {
            Block second{};
            auto more = in.readFull(second.data(), kBlock);
            if (!more)
                return std::unexpected(more.error());
            // One zero block is accepted as the end only if the stream stops there or a second one
            // follows. The payload's marker is not copied, since entries placed after it would be
            // ignored by tar readers.
            if (*more == 0 || (*more == kBlock && tarZeroBlock(second)))
                break;
            return fail(kUnreadablePayloadMessage);
        }
        if (!tarChecksumValid(header))
            return fail(kUnreadablePayloadMessage);
        const char type = static_cast<char>(header[156]);
        // Only regular files pass, under either type code; directories, links and extension
        // headers are refused.
        if (type != '0' && type != '\0')
            return fail(kBadPayloadMessage);
        if (!acceptablePayloadName(tarEntryName(header)))
            return fail(kBadPayloadMessage);
        const auto size = tarEntrySize(header);
        if (!size)
            return fail(kUnreadablePayloadMessage);
        if (auto st = out.write(header.data(), kBlock); !st)
            return std::unexpected(st.error());

        // Data is streamed through in blocks; the padding is copied as it stands.
        std::uint64_t left = (*size + kBlock - 1) / kBlock * kBlock;
        std::array<unsigned char, 64 * kBlock> buf;
        while (left > 0) {
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
            auto r = in.readFull(buf.data(), want);
            if (!r)
                return std::unexpected(r.error());
            if (*r != want)
                return fail(kUnreadablePayloadMessage);
            if (auto st = out.write(buf.data(), want); !st)
                return std::unexpected(st.error());
            left -= want;
        }
    }

    for (const auto& [name, text] : generatedFiles(plan, found, image)) {
        const Block h = generatedHeader(name, text.size());
        if (auto st = out.write(h.data(), kBlock); !st)
            return std::unexpected(st.error());
        if (auto st = writePadded(out, text); !st)
            return std::unexpected(st.error());
    }
    static const Block zero{};
    for (int i = 0; i < 2; ++i)
        if (auto st = out.write(zero.data(), kBlock); !st)
            return std::unexpected(st.error());
    return out.finish();
}

}  // namespace qv
