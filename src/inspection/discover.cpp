// Finds the docker client on the NAS and makes sure the helper can run there: a processor with
// helper images and a daemon that answers.
#include "inspection/discover.hpp"

#include <array>

#include "core/shell.hpp"
#include "core/text.hpp"
#include "inspection/inspection_text.hpp"
#include "nas/docker_cli.hpp"

namespace qv {

namespace {

constexpr const char* kNoDocker =
    "Die Container-App fehlt oder ist nicht verfügbar. Bitte Docker, Container Manager bzw. "
    "Container Station im NAS installieren und erneut prüfen.";
constexpr const char* kBadPath = "Docker-Pfad konnte nicht sicher erkannt werden.";
constexpr const char* kBadProcessor =
    "Dieser NAS-Prozessor wird noch nicht unterstützt. Benötigt wird x86-64 oder ARM64.";
constexpr const char* kDaemonDown =
    "Docker ist vorhanden, aber nicht gestartet oder für diesen Benutzer nicht zugänglich. Bitte "
    "die Container-App öffnen.";

// Compared whole and case-sensitively with the output of uname -m. ARM64 has two spellings here,
// while a 32-bit name such as armv7l matches none and is refused.
constexpr std::array<std::string_view, 3> kProcessors = {"x86_64", "aarch64", "arm64"};

}  // namespace

// The checks run in a fixed order, client, output shape, processor, daemon, and the first that
// fails decides the message. The path is returned only after a command run with it has succeeded.
Result<std::string> discover(const Context& ctx, remote& nas) {
    RunResult found = nas.Run(ctx, kDiscoveryScript);
    if (!found.ok())
        return fail(Error(kNoDocker, ErrorKind::NoContainerApp));

    // Anything else the NAS prints (standard error included) breaks the two-line shape.
    const auto lines = inspection::split(trimAsciiSpace(found.output), '\n');
    // Trimming removes the newline after the processor name, so "/usr/bin/docker\nx86_64\n" gives
    // exactly two lines. A bare name or alias text from command -v fails the slash test.
    if (lines.size() != 2 || !lines[0].starts_with('/'))
        return fail(kBadPath);
    // The explicit length 3 keeps the NUL in the set; built from the literal alone, the view would
    // end before it. A carriage return ending the first line survives the outer trim and is caught
    // here.
    if (lines[0].find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
        return fail(kBadPath);
    }
    bool known = false;
    for (auto p : kProcessors)
        known = known || lines[1] == p;
    if (!known)
        return fail(kBadProcessor);

    std::string docker(lines[0]);
    RunResult info = nas.Run(ctx, dockerCli(docker).serverVersion());
    // A stopped daemon and a user without access both end here, so the message names both.
    if (!info.ok())
        return fail(kDaemonDown);
    return docker;
}

std::string noContainerAppMessage(nasPlatform platform) {
    switch (platform) {
        case nasPlatform::ugreen:
            return "Die Container-App fehlt oder ist nicht verfügbar. Bitte Docker im NAS "
                   "installieren und erneut prüfen.";
        case nasPlatform::synology:
            return "Die Container-App fehlt oder ist nicht verfügbar. Bitte Container Manager "
                   "im NAS installieren und erneut prüfen.";
        case nasPlatform::qnap:
            return "Die Container-App fehlt oder ist nicht verfügbar. Bitte Container Station "
                   "im NAS installieren und erneut prüfen.";
    }
    // A value matching no case gets the sentence that names all three apps.
    return kNoDocker;
}

}  // namespace qv
