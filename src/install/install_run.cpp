// The installation run: checks, installation archive, image, container start, readiness wait and
// scan trigger, each step reported to the page. Nothing on the NAS is ever deleted here.
#include "install/install_run.hpp"

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/settings.hpp"
#include "core/shell.hpp"
#include "core/text.hpp"
#include "images/verified_image.hpp"
#include "inspection/free_space.hpp"
#include "inspection/install_location.hpp"
#include "inspection/media.hpp"
#include "install/archive.hpp"
#include "install/config_files.hpp"
#include "install/container_args.hpp"
#include "install/install_plan.hpp"
#include "install/start_failure.hpp"

namespace qv {

const std::string_view kHealthProbeScript =
    "(async()=>{const base='http://127.0.0.1:9487';const h=await "
    "fetch(base+'/health',{signal:AbortSignal.timeout(5000)});const j=await "
    "h.json();if(!h.ok||j.service!=='Quorvia NAS "
    "Helper'||j.status!=='ready')process.exit(1);const s=await "
    "fetch(base+'/v1/status',{headers:{Authorization:'Bearer "
    "'+process.env.QV_TOKEN},signal:AbortSignal.timeout(5000)});if(!s.ok)process.exit(2);"
    "console.log(JSON.stringify({ready:true,version:j.version}));})().catch(()=>process.exit(3));";

const std::string_view kScanTriggerScript =
    "fetch('http://127.0.0.1:9487/v1/subtitles/scan',{method:'POST',headers:{Authorization:'"
    "Bearer '+process.env.QV_TOKEN}}).then(r=>{if(!r.ok)process.exit(1)}).catch(()=>process."
    "exit(2));";

namespace {

constexpr std::string_view kHelperVersion = settings::helperVersion;

constexpr const char* kRenderProbeCommand =
    "if [ -c /dev/dri/renderD128 ]; then printf /dev/dri/renderD128; fi";

constexpr const char* kRenderProbeMessage =
    "Der NAS-Grafikzugang konnte nicht geprüft werden. Bitte die SSH-Verbindung prüfen.";
constexpr const char* kTransferMessage =
    "Übertragung fehlgeschlagen. Ein angelegter Ordner bleibt zur Prüfung erhalten und wird "
    "nicht automatisch überschrieben.";
constexpr const char* kNotReadyMessage =
    "Der Container läuft, aber der Helper ist noch nicht bereit. Bitte den Status in der "
    "NAS-Container-App prüfen; die Installation wird nicht als erfolgreich angezeigt.";
constexpr const char* kScanMessage =
    "Helper installiert und erreichbar. Die automatische Untertitelanalyse konnte noch nicht "
    "gestartet werden; bitte im Helper-Statusbildschirm erneut starten.";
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

// Builds the image on the NAS from the extracted package; its log goes to installation.log.
Status buildOnNas(const Context& ctx, remote& nas, const std::string& docker,
                  const std::string& root, const ProgressFn& update,
                  const installTimings& timings) {
    update(runningState("Installieren", kBuildDetail));
    std::vector<std::string> args = {docker, "build", "--progress", "plain"};
    for (std::string& a : buildRepositoryHostArgs(ctx, nas))
        args.push_back(std::move(a));
    for (std::string a : {std::string("--label"), installerLabel(), std::string("-t"),
                          std::string(kBuildImageTag), root})
        args.push_back(std::move(a));
    const std::string log = shellQuote(root + "/installation.log");
    const auto readTail = [&] {
        const Context tailCtx = Context::withTimeout(ctx, timings.logTail);
        CancelOnExit release(tailCtx);
        return nas.Run(tailCtx, "tail -n 80 " + log);
    };
    RunResult built = nas.Run(ctx, "umask 077; " + commandArgs(args) + " > " + log + " 2>&1");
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
        args.erase(args.begin() + 2, args.begin() + 4);
        built = nas.Run(ctx, "umask 077; " + commandArgs(args) + " >> " + log + " 2>&1");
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

// Waits until the helper answers with the expected version and accepts its key.
Status waitUntilReady(const Context& ctx, remote& nas, const std::string& docker,
                      const installTimings& timings) {
    const auto until = Clock::now() + timings.readyWait;
    const std::string probe = commandArgs(
        {docker, "exec", "quorvia-helper", "node", "-e", std::string(kHealthProbeScript)});
    for (;;) {
        if (Clock::now() >= until)
            return fail(kNotReadyMessage);
        {
            const Context attempt = Context::withTimeout(ctx, timings.probeAttempt);
            CancelOnExit release(attempt);
            RunResult r = nas.Run(attempt, probe);
            if (r.ok() && probeSaysReady(r.output))
                return {};
            // A connection that is gone leaves nothing to repeat the probe on.
            if (r.error && r.error->is(ErrorKind::ConnectionLost))
                return fail(kNotReadyMessage);
        }
        if (ctx.waitFor(timings.probePause))
            return fail(*ctx.err());
    }
}

}  // namespace

bool probeSaysReady(std::string_view output) {
    const auto doc = nlohmann::json::parse(trimAsciiSpace(output), nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
        return false;
    std::optional<bool> ready;
    std::optional<std::string> version;
    for (const auto& [key, value] : doc.items()) {
        const std::string k = lowerAscii(key);
        if (k == "ready") {
            if (value.is_null())
                continue;
            if (!value.is_boolean())
                return false;
            ready = value.get<bool>();
        } else if (k == "version") {
            if (value.is_null())
                continue;
            if (!value.is_string())
                return false;
            version = value.get<std::string>();
        }
    }
    return ready.value_or(false) && version.value_or("") == kHelperVersion;
}

bool buildRefusedProgressFlag(std::string_view tail) {
    return lowerAscii(tail).find("unknown flag: --progress") != std::string::npos;
}

std::string classifyBuildLog(std::string_view tail) {
    const std::string text = lowerAscii(tail);
    if (text.find("temporary failure resolving") != std::string::npos)
        return kBuildDnsMessage;
    if (text.find("could not connect to") != std::string::npos ||
        text.find("unable to connect to") != std::string::npos)
        return kBuildReachMessage;
    return kBuildGenericMessage;
}

namespace {

Status checkMediaFolders(const Context& ctx, remote& nas, std::string_view platform,
                         const normalisedSelection& sel) {
    for (const std::string& folder : sel.folders()) {
        if (folder.empty())
            continue;
        if (auto st = checkMedia(ctx, nas, platform, folder); !st)
            return st;
    }
    return {};
}

// A folder check that fails right before the container start comes after the install root and the
// image have reached the NAS; the message then also says what stays there. Each text is whole so
// that the page finds it in the catalog.
struct recheckMessages {
    const char* check;
    const char* prebuilt;  // install root, transferred image file, imported image
    const char* build;     // install root with installation.log, built image
};

constexpr recheckMessages kRecheckMessages[] = {
    {"Der gewählte Medienordner ist nicht lesbar.",
     "Der gewählte Medienordner ist nicht lesbar. Der Installationsordner, helper-image.tar.gz und "
     "das importierte Image bleiben auf dem NAS erhalten.",
     "Der gewählte Medienordner ist nicht lesbar. Der Installationsordner mit installation.log und "
     "das gebaute Image bleiben auf dem NAS erhalten."},
    {"Medienordner konnte nicht eindeutig geprüft werden.",
     "Medienordner konnte nicht eindeutig geprüft werden. Der Installationsordner, "
     "helper-image.tar.gz und das importierte Image bleiben auf dem NAS erhalten.",
     "Medienordner konnte nicht eindeutig geprüft werden. Der Installationsordner mit "
     "installation.log und das gebaute Image bleiben auf dem NAS erhalten."},
    {"Dieser Ordner verweist außerhalb einer NAS-Medienfreigabe.",
     "Dieser Ordner verweist außerhalb einer NAS-Medienfreigabe. Der Installationsordner, "
     "helper-image.tar.gz und das importierte Image bleiben auf dem NAS erhalten.",
     "Dieser Ordner verweist außerhalb einer NAS-Medienfreigabe. Der Installationsordner mit "
     "installation.log und das gebaute Image bleiben auf dem NAS erhalten."},
};

Status recheckMediaFolders(const Context& ctx, remote& nas, std::string_view platform,
                           const normalisedSelection& sel, bool prebuilt) {
    auto st = checkMediaFolders(ctx, nas, platform, sel);
    if (st)
        return st;
    for (const recheckMessages& m : kRecheckMessages) {
        if (st.error().message() == m.check)
            return fail(st.error().wrap(prebuilt ? m.prebuilt : m.build));
    }
    // The folders passed the same path rules minutes ago, so only the checks on the NAS can
    // fail here; anything else passes as it is.
    return st;
}

// The free-space check for one installation: the archive's content as the payload and plan
// make it, the image file's size from its record (image null: the build path, no image). A
// payload that cannot be read is left to the archive step to report.
Status checkFreeSpaceFor(const Context& ctx, remote& nas, std::string_view helperPayload,
                         const installPlan& plan, const imageRecord* image) {
    const auto content = archiveContentBytes(helperPayload, plan, image);
    if (!content)
        return {};
    const std::uint64_t imageBytes = image && image->Bytes > 0 ? image->Bytes : 0;
    return checkFreeSpace(ctx, nas, plan.docker(), plan.record().Project, *content, imageBytes);
}

}  // namespace

Status installUsingImage(const Context& ctx, remote& nas, installPlan plan,
                         std::string_view helperPayload, const ProgressFn& update,
                         const installTimings& timings) {
    // The plan is the run's own copy; it gains the install root and the render device.
    const normalisedSelection& sel = plan.chosen();
    const std::string platform = plan.platform();
    const std::string docker = plan.docker();

    update(runningState("Prüfen", "Medienordner und vorhandene Installationen werden geprüft."));

    // 3: the verified image is closed (a downloaded copy deleted) on every exit.
    std::optional<verifiedImage> image;
    if (plan.images()) {
        auto chosen = selectAndVerify(*plan.images(), ctx, nas);
        if (!chosen)
            return fail(chosen.error());
        image.emplace(std::move(*chosen));
    }
    struct CloseImage {
        std::optional<verifiedImage>& image;
        ~CloseImage() {
            if (image)
                image->close();
        }
    } closeImage{image};

    if (auto st = checkMediaFolders(ctx, nas, platform, sel); !st)
        return st;
    auto root = resolveInstallRoot(ctx, nas, platform, sel.value());
    if (!root)
        return fail(root.error());
    plan.setInstallRoot(std::move(*root));
    const std::string installRootPath = plan.record().Project;
    if (auto st = checkInstallRoot(ctx, nas, platform, installRootPath); !st)
        return st;
    if (auto st = existing(ctx, nas, docker, installRootPath, static_cast<int>(sel.port())); !st)
        return st;

    // 9: the graphics device is offered to the prebuilt image on UGREEN only.
    if (image && platform == "ugreen") {
        RunResult probe = nas.Run(ctx, kRenderProbeCommand);
        if (!probe.ok())
            return fail(kRenderProbeMessage);
        if (trimAsciiSpace(probe.output) == kRenderDevice)
            plan.setRenderDevice(std::string(kRenderDevice));
    }

    // Room for everything that follows, before anything is written on the NAS.
    const imageRecord* imageRec = image ? &image->record() : nullptr;
    if (auto st = checkFreeSpaceFor(ctx, nas, helperPayload, plan, imageRec); !st)
        return st;

    auto archive = archiveWithConfiguration(helperPayload, plan, imageRec);
    if (!archive)
        return fail(archive.error());

    update(runningState("Übertragen",
                        "Der Installationsordner wird angelegt und der Helper verschlüsselt "
                        "übertragen."));
    // 12: the install root is made without -p, so an existing one is never overwritten.
    const std::string parent = installRootPath.substr(0, installRootPath.rfind('/'));
    const std::string extract = "umask 077; mkdir -p " + shellQuote(parent) + " && mkdir " +
                                shellQuote(installRootPath) + " && mkdir " +
                                shellQuote(installRootPath + "/data") + " && tar -xzf - -C " +
                                shellQuote(installRootPath);
    {
        RunResult r = nas.Run(ctx, extract, *archive);
        archive->clear();
        archive->shrink_to_fit();
        if (!r.ok())
            return fail(kTransferMessage);
    }

    std::string imageName(kBuildImageTag);
    if (image) {
        update(runningState("Installieren",
                            "Das fertige Helper-Image wird auf dein NAS übertragen und importiert. "
                            "Ein Build und Paketdownloads auf dem NAS entfallen."));
        const StageFn stage = [&update](const std::string& phase, const std::string& detail) {
            update(runningState(phase, detail));
        };
        if (auto st = image->load(ctx, nas, docker, installRootPath, stage); !st)
            return st;
        imageName = image->record().ImageID;
    } else {
        if (auto st = buildOnNas(ctx, nas, docker, installRootPath, update, timings); !st)
            return st;
    }

    // The folders were checked minutes ago; docker follows a link that replaced one since, so
    // they are checked again right before the mount.
    if (auto st = recheckMediaFolders(ctx, nas, platform, sel, image.has_value()); !st)
        return st;
    update(runningState("Starten",
                        "Der Helper wird gestartet und für den automatischen Neustart "
                        "eingerichtet."));
    if (auto st = startContainer(ctx, nas, containerStartArgs(plan, imageName), installRootPath,
                                 installedComposeFile(plan, imageRec));
        !st)
        return st;

    update(runningState("Verbindung prüfen",
                        "Der Helper muss bereit sein und den Zugriffsschlüssel akzeptieren."));
    if (auto st = waitUntilReady(ctx, nas, docker, timings); !st)
        return st;

    if (sel.automatic()) {
        update(runningState("Analyse vorbereiten", "Die Untertitelanalyse wird gestartet."));
        const std::string scan = commandArgs(
            {docker, "exec", "quorvia-helper", "node", "-e", std::string(kScanTriggerScript)});
        if (RunResult r = nas.Run(ctx, scan); !r.ok())
            return fail(kScanMessage);
    }

    progress done;
    done.Phase = "Bereit";
    done.Detail = "Helper installiert, gestartet und mit Zugriffsschlüssel geprüft.";
    done.Ready = true;
    done.Connection = plan.record();
    update(done);
    return {};
}

}  // namespace qv
