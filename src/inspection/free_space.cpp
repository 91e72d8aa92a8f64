// Free space on the NAS, read from "df -Pk" (the one form that GNU and BusyBox print alike). A
// missing or unreadable figure never blocks: only a figure that is there and too small stops.
#include "inspection/free_space.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <vector>

#include "core/text.hpp"
#include "nas/path_cli.hpp"

namespace qv {

namespace {

constexpr std::uint64_t kMiB = 1048576;
constexpr std::uint64_t kLeastForInstallRoot = 16 * kMiB;
// df reports in KiB; anything beyond this many KiB (an exbibyte) is not a figure to trust.
constexpr std::uint64_t kMostKiB = std::uint64_t{1} << 50;
// A df that hangs (a stale network mount) must not hold up the installation.
constexpr auto kProbeTime = std::chrono::seconds(10);

std::optional<std::uint64_t> count(std::string_view s) {
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size())
        return std::nullopt;
    return v;
}

bool capacity(std::string_view s) {
    if (s == "-")
        return true;
    return s.size() >= 2 && s.back() == '%' && count(s.substr(0, s.size() - 1)).has_value();
}

// "Filesystem blocks used available capacity mount", where the file system's name and the
// mount point may hold blanks.
std::optional<dfLine> parseLine(std::string_view line) {
    const std::vector<std::string_view> t = blankSeparatedFields(line, kLineSpace);
    // The offset just past a field in its line.
    const auto endOf = [&](std::string_view field) {
        return static_cast<std::size_t>(field.data() - line.data()) + field.size();
    };
    for (std::size_t i = 1; i + 4 < t.size(); ++i) {
        if (!count(t[i]) || !count(t[i + 1]) || !capacity(t[i + 3]))
            continue;
        const auto available = count(t[i + 2]);
        if (!available)
            continue;
        if (*available > kMostKiB)
            return std::nullopt;
        dfLine out;
        const std::size_t nameEnd = endOf(t[i - 1]);
        out.Filesystem = std::string(trimAsciiSpace(line.substr(0, nameEnd)));
        out.AvailableKiB = *available;
        out.MountedOn = std::string(trimAsciiSpace(line.substr(endOf(t[i + 3]))));
        return out;
    }
    return std::nullopt;
}

std::uint64_t wholeMiBUp(std::uint64_t bytes) {
    return bytes / kMiB + (bytes % kMiB != 0);
}

RunResult probe(const Context& ctx, remote& nas, const std::string& command) {
    const Context attempt = Context::withTimeout(ctx, kProbeTime);
    CancelOnExit release(attempt);
    return nas.Run(attempt, command);
}

std::optional<dfLine> measure(const Context& ctx, remote& nas, const std::string& command) {
    if (command.empty())
        return std::nullopt;
    const RunResult r = probe(ctx, nas, command);
    if (!r.ok())
        return std::nullopt;
    return parseDf(r.output);
}

}  // namespace

std::optional<dfLine> parseDf(std::string_view output) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string_view::npos)
            end = output.size();
        if (const std::string_view line = trimAsciiSpace(output.substr(start, end - start));
            !line.empty())
            lines.push_back(line);
        start = end + 1;
    }
    if (lines.size() < 2)
        return std::nullopt;  // the header and at least one line
    if (auto last = parseLine(lines.back()))
        return last;
    // A long device name may put the figures on a line of their own.
    if (lines.size() >= 3) {
        const std::string joined =
            std::string(lines[lines.size() - 2]) + " " + std::string(lines.back());
        return parseLine(joined);
    }
    return std::nullopt;
}

bool sameFileSystem(const dfLine& a, const dfLine& b) {
    if (!a.MountedOn.empty() && a.MountedOn == b.MountedOn)
        return true;
    // Names such as "tmpfs" or "overlay" say nothing; a device path does.
    return a.Filesystem.starts_with('/') && a.Filesystem == b.Filesystem;
}

std::string dockerRootFrom(std::string_view infoOutput) {
    std::size_t start = 0;
    while (start < infoOutput.size()) {
        std::size_t end = infoOutput.find('\n', start);
        if (end == std::string_view::npos)
            end = infoOutput.size();
        const std::string_view line = trimAsciiSpace(infoOutput.substr(start, end - start));
        if (line.starts_with('/'))
            return std::string(line);
        start = end + 1;
    }
    return {};
}

std::string installRootSpaceProbe(std::string_view installRoot) {
    if (!installRoot.starts_with('/'))
        return {};
    const std::string parent(installRoot.substr(0, installRoot.rfind('/')));
    return pathCli::freeSpaceAtNearestFolder(parent);
}

spaceNeeds neededSpace(std::uint64_t archiveContentBytes, std::uint64_t imageBytes) {
    spaceNeeds n;
    const std::uint64_t written = archiveContentBytes + imageBytes;
    n.InstallRoot = std::max(kLeastForInstallRoot, written + (written + 9) / 10);
    n.Docker = 2 * imageBytes;
    return n;
}

std::optional<sentence> spaceShortage(const spaceNeeds& needs,
                                      const std::optional<dfLine>& installRoot,
                                      const std::optional<dfLine>& dockerRoot) {
    const auto room = [](const dfLine& d) { return d.AvailableKiB * 1024; };
    if (installRoot && dockerRoot && needs.Docker > 0 &&
        sameFileSystem(*installRoot, *dockerRoot)) {
        const std::uint64_t need = needs.InstallRoot + needs.Docker;
        if (room(*installRoot) < need)
            return spaceMessage(need, room(*installRoot));
        return std::nullopt;
    }
    if (installRoot && room(*installRoot) < needs.InstallRoot)
        return spaceMessage(needs.InstallRoot, room(*installRoot));
    if (dockerRoot && room(*dockerRoot) < needs.Docker)
        return spaceMessage(needs.Docker, room(*dockerRoot));
    return std::nullopt;
}

sentence spaceMessage(std::uint64_t neededBytes, std::uint64_t freeBytes) {
    return sentence(kShortOfSpaceTemplate,
                    {{"needed", static_cast<std::int64_t>(wholeMiBUp(neededBytes))},
                     {"free", static_cast<std::int64_t>(freeBytes / kMiB)}});
}

Status checkFreeSpace(const Context& ctx, const connectedNas& nas, const std::string& installRoot,
                      std::uint64_t archiveContentBytes, std::uint64_t imageBytes) {
    remote& shell = nas.shell();
    const std::optional<dfLine> root = measure(ctx, shell, installRootSpaceProbe(installRoot));
    std::optional<dfLine> dockerRoot;
    if (imageBytes > 0) {
        const RunResult info = probe(ctx, shell, nas.docker.rootDir());
        if (info.ok()) {
            const std::string dir = dockerRootFrom(info.output);
            if (!dir.empty())
                dockerRoot = measure(ctx, shell, pathCli::freeSpace(dir));
        }
    }
    if (auto message =
            spaceShortage(neededSpace(archiveContentBytes, imageBytes), root, dockerRoot))
        return fail(Error::templated(*message));
    return {};
}

}  // namespace qv
