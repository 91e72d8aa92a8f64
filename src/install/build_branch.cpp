// The on-NAS build and the reading of its log.
#include "install/build_branch.hpp"

#include <vector>

#include "core/text.hpp"
#include "install/config_files.hpp"
#include "install/container_args.hpp"
#include "nas/file_cli.hpp"

namespace qv {

namespace {

// Runs the Docker build on the NAS and turns a failure into a message for the user. buildOnNas
// sends the build's output to a log in the install folder and, when the command fails, reads only
// the end of that log. buildRefusedProgressFlag decides from this tail whether a second attempt
// makes sense, and classifyBuildLog picks the message otherwise. A lost connection is reported
// without reading the log, as that read would need the same connection.
constexpr const char* kBuildConnectionMessage =
    "Die SSH-Verbindung zum NAS wurde unterbrochen. Der Build kann auf dem NAS noch laufen. "
    "Bitte den NAS-Status prüfen und SSH für die Dauer der Einrichtung freigeben. Die Dateien "
    "bleiben erhalten.";
constexpr const char* kBuildDnsMessage =
    "Der Docker-Build konnte den Paketserver nicht per DNS auflösen. Bitte die DNS- und "
    "Internetverbindung der Docker-Build-Umgebung prüfen. Die Dateien bleiben erhalten; Details "
    "stehen in installation.log.";
constexpr const char* kBuildReachMessage =
    "Der Docker-Build kann den Paketserver nicht erreichen. Bitte den Internetzugang der "
    "Docker-Build-Umgebung prüfen. Die Dateien bleiben erhalten; Details stehen in "
    "installation.log.";
constexpr const char* kBuildGenericMessage =
    "Der Helper konnte nicht gebaut werden. Bitte Internetverbindung und freien Speicher auf dem "
    "NAS prüfen. Die Dateien bleiben erhalten. Das Protokoll liegt als installation.log im "
    "Helper-Installationsordner.";

constexpr const char* kBuildDetail =
    "Dein NAS lädt die benötigten Komponenten und baut den Helper. Das kann einige Minuten "
    "dauern. Bitte den Computer und diesen Assistenten geöffnet lassen.";

}  // namespace

Status buildOnNas(const Context& ctx, const connectedNas& nas, const std::string& root,
                  const ProgressFn& update, Clock::duration logTail) {
    update(runningState(step::install, kBuildDetail));
    // These two must stay the first elements: the retry below drops the flag by erasing exactly
    // the first two.
    std::vector<std::string> args = {"--progress", "plain"};
    for (std::string& a : buildRepositoryHostArgs(ctx, nas.shell()))
        args.push_back(std::move(a));
    // The root comes last because it is the positional argument of the build, the folder Docker
    // takes as build context.
    for (std::string a : {std::string("--label"), installerLabel(), std::string("-t"),
                          std::string(kBuildImageTag), root})
        args.push_back(std::move(a));
    const std::string log = root + "/installation.log";
    const auto readTail = [&] {
        // The read has its own time limit within ctx, so a hanging tail cannot use up the rest of
        // the run's time.
        const Context tailCtx = Context::withTimeout(ctx, logTail);
        CancelOnExit release(tailCtx);
        return nas.shell().Run(tailCtx, fileCli::tail(log, 80));
    };
    RunResult built =
        nas.shell().Run(ctx, fileCli::ownerOnly(fileCli::outputTo(nas.docker.build(args), log)));
    if (built.ok())
        return {};
    if (built.error->is(ErrorKind::ConnectionLost))
        return fail(kBuildConnectionMessage);
    RunResult tail = readTail();
    if (!tail.ok())
        return fail(kBuildGenericMessage);

    // A Docker CLI of version 23 or later without the buildx plugin falls back to the legacy
    // builder, which has no --progress and refuses the whole command; the 20.10 CLI accepts and
    // ignores it. Such a NAS gets the same build once more without it, logged after the first.
    if (buildRefusedProgressFlag(tail.output)) {
        // There is one retry at most: whatever the second attempt's log says, it goes to
        // classifyBuildLog and not back to this test.
        args.erase(args.begin(), args.begin() + 2);
        built = nas.shell().Run(
            ctx, fileCli::ownerOnly(fileCli::appendOutputTo(nas.docker.build(args), log)));
        if (built.ok())
            return {};
        if (built.error->is(ErrorKind::ConnectionLost))
            return fail(kBuildConnectionMessage);
        tail = readTail();
        if (!tail.ok())
            return fail(kBuildGenericMessage);
    }
    return fail(classifyBuildLog(tail.output));
}

bool buildRefusedProgressFlag(std::string_view tail) {
    return lowerAscii(tail).find("unknown flag: --progress") != std::string::npos;
}

std::string classifyBuildLog(std::string_view tail) {
    // Lower-casing makes the match independent of case, so the search texts must be lower case
    // too. The DNS test comes first: a log with both kinds of line gets the DNS message, since a
    // name that fails to resolve also makes the server unreachable.
    const std::string text = lowerAscii(tail);
    if (text.find("temporary failure resolving") != std::string::npos)
        return kBuildDnsMessage;
    if (text.find("could not connect to") != std::string::npos ||
        text.find("unable to connect to") != std::string::npos)
        return kBuildReachMessage;
    return kBuildGenericMessage;
}

}  // namespace qv
