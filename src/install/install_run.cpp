// The installation run: checks, installation archive, image, container start, readiness wait and
// scan trigger, each step reported to the page. Nothing on the NAS is ever deleted here.
#include "install/install_run.hpp"

#include <optional>

#include "images/run_deadline.hpp"
#include "images/verified_image.hpp"
#include "inspection/folder_access.hpp"
#include "inspection/install_location.hpp"
#include "install/archive.hpp"
#include "install/build_branch.hpp"
#include "install/config_files.hpp"
#include "install/container_args.hpp"
#include "install/install_lock.hpp"
#include "install/install_plan.hpp"
#include "install/readiness.hpp"
#include "install/start_failure.hpp"
#include "install/survey.hpp"
#include "nas/file_cli.hpp"
#include "nas/unpack_cli.hpp"

namespace qv {

const std::string_view kScanTriggerScript =
    "fetch('http://127.0.0.1:9487/v1/subtitles/scan',{method:'POST',headers:{Authorization:'"
    "Bearer '+process.env.QV_TOKEN}}).then(r=>{if(!r.ok)process.exit(1)}).catch(()=>process."
    "exit(2));";

namespace {

constexpr std::string_view kContainerName = kHelperContainerName;

constexpr const char* kTransferMessage =
    "Übertragung fehlgeschlagen. Ein angelegter Ordner bleibt zur Prüfung erhalten und wird "
    "nicht automatisch überschrieben.";
constexpr const char* kScanMessage =
    "Helper installiert und erreichbar. Die automatische Untertitelanalyse konnte noch nicht "
    "gestartet werden; bitte im Helper-Statusbildschirm erneut starten.";
constexpr const char* kLeftoverMessage =
    "Der Helper-Container des abgebrochenen Versuchs konnte nicht ersetzt werden. Die Dateien "
    "bleiben erhalten.";
constexpr const char* kMarkMessage =
    "Der Helper läuft, aber die Installation konnte nicht als abgeschlossen vermerkt werden. Ein "
    "neuer Versuch setzt sie fort.";

// The run that only writes, from the install root to the ready helper: what it writes comes from
// the plan and the survey's findings alone.
class installWriter {
  public:
    installWriter(const Context& ctx, const connectedNas& nas, const installPlan& plan,
                  const surveyFindings& found, const ProgressFn& update,
                  const installTimings& timings)
        : ctx_(ctx), nas_(nas), plan_(plan), found_(found), update_(update), timings_(timings) {}

    // The NAS's installation lock is held from before the first write to the end of the run. A
    // failure after the install root was made (or found unfinished) says that the root is this
    // run's own unfinished work, which a new run continues.
    // imageRec is the prebuilt image's record (null: the NAS builds it); image its verified local
    // file, null when the NAS already holds what held says.
    Status run(std::string_view helperPayload, const imageRecord* imageRec, verifiedImage* image,
               const nasImageCopy& held) {
        if (auto st = takeInstallLock(ctx_, nas_.shell()); !st)
            return failed(runStep::installLock, st.error());
        Status st = write(helperPayload, imageRec, image, held);
        // A run that ended at its deadline or was cancelled gives the lock back all the same, so
        // that a second assistant is not turned away while this one stays connected.
        releaseInstallLock(Context::withTimeout(Context::background(), timings_.lockRelease),
                           nas_.shell());
        if (!st && rootMarked_)
            return fail(st.error().wrap(st.error().message(), ErrorKind::Resumable));
        return st;
    }

  private:
    Status write(std::string_view helperPayload, const imageRecord* imageRec, verifiedImage* image,
                 const nasImageCopy& held) {
        if (auto st = extract(helperPayload, imageRec); !st)
            return st;
        rootMarked_ = true;
        auto imageName = bringImage(imageRec, image, held);
        if (!imageName)
            return fail(imageName.error());
        if (auto st = startHelper(*imageName, imageRec); !st)
            return st;
        if (auto st = checkHelper(); !st)
            return st;
        return finish();
    }

    // The image in Docker, by the reference the container starts: the prebuilt one loaded, or
    // the one the NAS built.
    Result<std::string> bringImage(const imageRecord* imageRec, verifiedImage* image,
                                   const nasImageCopy& held) {
        if (!imageRec) {
            if (auto st = buildOnNas(ctx_, nas_, found_.installRoot, update_, timings_.logTail);
                !st)
                return failed(runStep::build, st.error());
            return std::string(kBuildImageTag);
        }
        auto confirmed = loadImage(*imageRec, image, held);
        if (!confirmed)
            return fail(confirmed.error());
        // Containerd's image store names the image by another digest than the one the compose
        // file was written with; the file names what Docker confirmed.
        if (*confirmed != imageRec->ImageID) {
            if (auto st = rewriteCompose(*imageRec, *confirmed); !st)
                return fail(st.error());
        }
        return confirmed;
    }

    Status startHelper(const std::string& imageName, const imageRecord* imageRec) {
        // The folders were checked minutes ago; docker follows a link that replaced one since,
        // so they are checked again right before the mount.
        if (auto st = recheckMediaFolders(ctx_, nas_, plan_, imageRec != nullptr); !st)
            return failed(runStep::folderRecheck, st.error());
        update_(runningState(step::start,
                             "Der Helper wird gestartet und für den automatischen Neustart "
                             "eingerichtet."));
        // The unfinished run's container has that run's key and arguments; it goes, and the
        // helper starts afresh with this run's.
        if (found_.leftoverContainer &&
            !nas_.shell().Run(ctx_, nas_.docker.removeContainer(kContainerName)).ok())
            return failed(runStep::leftoverRemoval, Error(kLeftoverMessage));
        if (auto st = startContainer(
                ctx_, nas_.shell(), containerStartArgs(nas_.docker, plan_, found_, imageName),
                found_.installRoot, installedComposeFile(plan_, found_, imageRec));
            !st)
            return failed(runStep::containerStart, st.error());
        return {};
    }

    // Ready with the pairing record's key, and able to read every chosen folder.
    Status checkHelper() {
        update_(runningState(step::verify,
                             "Der Helper muss bereit sein und den Zugriffsschlüssel akzeptieren."));
        if (auto st = waitUntilReady(ctx_, nas_, plan_.record().Token, timings_); !st)
            return failed(runStep::readinessWait, st.error());
        // The helper drops every capability, so only its own view shows what it may read.
        for (const mediaMount& m : plan_.mounts()) {
            if (auto st = checkHelperListsFolder(ctx_, nas_, kContainerName, m.container, m.folder);
                !st)
                return failed(runStep::helperFolderCheck, st.error());
        }
        return {};
    }

    // The scan when chosen, the mark gone, and the pairing record to the page.
    Status finish() {
        if (plan_.chosen().automatic()) {
            update_(runningState(step::analysis, "Die Untertitelanalyse wird gestartet."));
            const std::string scan =
                nas_.docker.exec(kContainerName, {"node", "-e", std::string(kScanTriggerScript)});
            if (RunResult r = nas_.shell().Run(ctx_, scan); !r.ok())
                return failed(runStep::scanTrigger, Error(kScanMessage));
        }

        // The one file the assistant ever deletes: its own mark, now that the work is done.
        if (!nas_.shell().Run(ctx_, fileCli::remove(unfinishedMarkPath(found_.installRoot))).ok())
            return failed(runStep::completionMark, Error(kMarkMessage));

        progress done = stepReport(
            step::ready, "Helper installiert, gestartet und mit Zugriffsschlüssel geprüft.");
        done.Ready = true;
        done.Connection = finalRecord(plan_, found_);
        update_(done);
        return {};
    }

    // The install root with the helper package and its configuration files.
    Status extract(std::string_view helperPayload, const imageRecord* imageRec) {
        auto archive = archiveWithConfiguration(helperPayload, plan_, found_, imageRec);
        if (!archive)
            return fail(archive.error());

        update_(runningState(step::transfer,
                             "Der Installationsordner wird angelegt und der Helper "
                             "verschlüsselt übertragen."));
        RunResult r = nas_.shell().Run(ctx_, extractCommand(imageRec), *archive);
        archive->clear();
        archive->shrink_to_fit();
        if (!r.ok())
            return failed(runStep::extraction, Error(kTransferMessage));
        return {};
    }

    // A first run makes the install root without -p, so an existing one is never overwritten,
    // and marks it as unfinished in the same command, before anything else is written there. A
    // continued run writes only into a root that still is the one the survey found: its own
    // unfinished root with the same mark; data/ stays.
    std::string extractCommand(const imageRecord* imageRec) const {
        const std::string& root = found_.installRoot;
        const std::string identity = imageRec ? imageRec->ImageID : std::string(kBuildImageTag);
        const std::string markText = unfinishedMarkContent(identity);
        if (found_.unfinished) {
            std::string seen = found_.mark;
            while (!seen.empty() && seen.back() == '\n')
                seen.pop_back();
            return unpackCli::intoMarkedFolder(root, root + "/data", unfinishedMarkPath(root), seen,
                                               markText);
        }
        return unpackCli::intoNewFolder(root, root + "/data", unfinishedMarkPath(root), markText);
    }

    Status rewriteCompose(const imageRecord& record, const std::string& imageName) {
        imageRecord named = record;
        named.ImageID = imageName;
        const std::string compose = installedComposeFile(plan_, found_, &named);
        // Written beside it and renamed over it: the file is whole at every moment.
        const std::string replace =
            fileCli::replaceOwnerOnly(found_.installRoot + "/docker-compose.yaml",
                                      found_.installRoot + "/.docker-compose.yaml.new");
        if (!nas_.shell().Run(ctx_, replace, compose).ok())
            return failed(runStep::composeRewrite, Error(kTransferMessage));
        return {};
    }

    // Docker's reference of the image: held already, imported from the NAS's complete file, or
    // transferred from the verified local file and imported.
    Result<std::string> loadImage(const imageRecord& record, verifiedImage* image,
                                  const nasImageCopy& held) {
        update_(runningState(step::install,
                             "Das fertige Helper-Image wird auf dein NAS übertragen und "
                             "importiert. Ein Build und Paketdownloads auf dem NAS entfallen."));
        const StageFn stage = [this](step s, const sentence& detail) {
            update_(runningState(s, detail));
        };
        if (held.held == nasImageCopy::what::docker)
            return held.reference;
        if (held.held == nasImageCopy::what::file || !image)
            return verifiedImage::importHeld(ctx_, nas_, record, found_.installRoot, stage);
        return image->load(ctx_, nas_, found_.installRoot, stage, found_.unfinished);
    }

    // How the step ends when the run's deadline ended during it: as the table says.
    std::unexpected<Error> failed(runStep step, Error own) const {
        return fail(stepFailure(step, ctx_, std::move(own)));
    }

    const Context& ctx_;
    const connectedNas& nas_;
    const installPlan& plan_;
    const surveyFindings& found_;
    const ProgressFn& update_;
    const installTimings& timings_;
    bool rootMarked_ = false;
};

}  // namespace

Status installUsingImage(const Context& ctx, const connectedNas& nas, const installPlan& plan,
                         std::string_view helperPayload, const ProgressFn& update,
                         const installTimings& timings) {
    update(runningState(step::check, "Medienordner und vorhandene Installationen werden geprüft."));

    // The checks need the image's record only: a refusal comes before any byte of the image is
    // fetched.
    std::optional<imageRecord> record;
    if (plan.images()) {
        auto chosen = selectImage(*plan.images(), ctx, nas.shell());
        if (!chosen)
            return fail(stepFailure(runStep::imageChoice, ctx, chosen.error()));
        record = std::move(*chosen);
    }
    const auto found =
        surveyInstallation(ctx, nas, plan, helperPayload, record ? &*record : nullptr);
    if (!found)
        return fail(found.error());

    // What the NAS already holds is not fetched again; otherwise the local file is obtained and
    // verified before anything is written. It is closed on every exit (a downloaded copy the
    // assistant keeps for a later attempt stays with the assistant, never on disk by name).
    std::optional<verifiedImage> image;
    nasImageCopy held;
    if (record) {
        held = verifiedImage::heldOnNas(ctx, nas, *record, found->installRoot, found->unfinished);
        if (held.held == nasImageCopy::what::none) {
            auto verified = verifyImage(*plan.images(), ctx, *record);
            if (!verified)
                return fail(verified.error());
            image.emplace(std::move(*verified));
        }
    }
    struct CloseImage {
        std::optional<verifiedImage>& image;
        ~CloseImage() {
            if (image)
                image->close();
        }
    } closeImage{image};

    installWriter writer(ctx, nas, plan, *found, update, timings);
    return writer.run(helperPayload, record ? &*record : nullptr, image ? &*image : nullptr, held);
}

}  // namespace qv
