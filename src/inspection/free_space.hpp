// Room on the NAS measured before the installation writes anything there, so that a full volume
// stops the run before a half-filled install root is left behind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "nas/connected_nas.hpp"
#include "nas/remote.hpp"

namespace qv {

// One file system as "df -Pk" reports it.
struct dfLine {
    std::string Filesystem;
    std::uint64_t AvailableKiB = 0;
    std::string MountedOn;
};

// The last line of "df -Pk" output that has the POSIX columns (GNU and BusyBox alike; the
// header may be in any language), or nothing.
std::optional<dfLine> parseDf(std::string_view output);

// True when two reports name one file system: the same mount point, or the same device.
bool sameFileSystem(const dfLine& a, const dfLine& b);

// The absolute path that "docker info --format '{{.DockerRootDir}}'" printed, or empty (warnings
// on their own lines are passed over).
std::string dockerRootFrom(std::string_view infoOutput);

// "df -Pk" of the nearest existing folder above the install root.
std::string installRootSpaceProbe(std::string_view installRoot);

// What the installation writes: into the install root the archive's content and the image file,
// with 10 % to spare and at least 16 MB; into Docker's root about twice the image for its import.
struct spaceNeeds {
    std::uint64_t InstallRoot = 0;
    std::uint64_t Docker = 0;
};
spaceNeeds neededSpace(std::uint64_t archiveContentBytes, std::uint64_t imageBytes);

// The message when the reported room falls short, or nothing; a file system whose figure is
// missing is not judged.
std::optional<sentence> spaceShortage(const spaceNeeds& needs,
                                      const std::optional<dfLine>& installRoot,
                                      const std::optional<dfLine>& dockerRoot);

// The user's sentence with both figures in whole MB (1,048,576 bytes): the need rounded up, the
// free room rounded down.
inline constexpr std::string_view kShortOfSpaceTemplate =
    "Auf dem NAS ist nicht genug Speicherplatz frei: Die Einrichtung braucht etwa {needed} MB, "
    "frei sind {free} MB. Bitte Platz schaffen und die Einrichtung erneut starten.";
sentence spaceMessage(std::uint64_t neededBytes, std::uint64_t freeBytes);

// Measures the install root's file system and, when imageBytes is not 0 (the prebuilt path),
// Docker's root, and fails with the space message when either is short. A probe that fails or
// prints something unreadable leaves its file system unjudged.
[[nodiscard]] Status checkFreeSpace(const Context& ctx, const connectedNas& nas,
                                    const std::string& installRoot,
                                    std::uint64_t archiveContentBytes, std::uint64_t imageBytes);

}  // namespace qv
