// The session's operations and transitions. The lock is held only for short reads and writes,
// never across NAS traffic; the busy states keep a connect or an installation from overlapping
// another one.
#include "session/session.hpp"

#include "core/secret.hpp"
#include "images/verified_image.hpp"
#include "inspection/discover.hpp"
#include "install/install_plan.hpp"
#include "nas/dial.hpp"
#include "nas/known_hosts.hpp"
#include "session/failure_kind.hpp"

namespace qv {
namespace {

// Takes a session from idle through connecting to connected, and from there through installing
// back to idle. connect claims the state with beginConnect, talks to the NAS without the lock, and
// stores the result with finishConnect; install builds a plan from those stored values and hands
// it to a background job, whose end is recorded by finishInstall. state_, nas_, input_, docker_,
// report_ and lastUse_ are shared under mu_. The two busy states tested here block a second
// connect and quit, and keep a session from counting as idle.
bool busy(sessionState s) {
    return s == sessionState::connecting || s == sessionState::installing;
}

// Leaves connecting for idle when a connect ends without finishing, whatever the outcome.
class connectAttempt {
  public:
    explicit connectAttempt(session& s) : s_(s) {}
    connectAttempt(const connectAttempt&) = delete;
    connectAttempt& operator=(const connectAttempt&) = delete;
    ~connectAttempt() {
        if (!finished_)
            s_.abandonConnect();
    }
    void finish(connectedNas nas, connectionInput in) {
        s_.finishConnect(std::move(nas), std::move(in));
        finished_ = true;
    }

  private:
    session& s_;
    bool finished_ = false;
};

}  // namespace

session::session(std::string token_, std::string host_, std::string knownFile_,
                 std::shared_ptr<nasWork> work)
    : token(std::move(token_)),
      host(std::move(host_)),
      knownFile(std::move(knownFile_)),
      pageFiles(embeddedAssets()),
      work_(std::move(work)),
      lastUse_(Clock::now()) {}

progress session::status() const {
    std::lock_guard lock(mu_);
    return report_;
}

Result<std::vector<folder>> session::connect(const Context& ctx, connectionInput in) {
    auto previous = beginConnect();
    if (!previous)
        return std::unexpected(previous.error());
    connectAttempt attempt(*this);
    // A new connect always ends the previous connection, also when the sign-in then fails.
    if (*previous)
        (*previous)->Close();
    *previous = nullptr;

    const auto platform = validateConnection(in);
    if (!platform)
        return std::unexpected(platform.error());
    auto dialed = work_->dial(ctx, in, knownFile);
    if (!dialed)
        return std::unexpected(dialed.error());
    RemotePtr link = std::move(*dialed);

    auto docker = work_->discover(ctx, *link);
    if (!docker) {
        link->Close();
        // The make is known here: its own container app is the one to install.
        if (docker.error().is(ErrorKind::NoContainerApp)) {
            return std::unexpected(
                docker.error().wrap(noContainerAppMessage(*platform), ErrorKind::NoContainerApp));
        }
        return std::unexpected(docker.error());
    }
    auto shares = work_->listFolders(ctx, *link, *platform, "");
    if (!shares) {
        link->Close();
        return std::unexpected(shares.error());
    }

    in.Password.clear();
    in.Fingerprint.clear();
    RemotePtr shared = link;
    attempt.finish({std::move(link), *platform, dockerCli(std::move(*docker))}, std::move(in));
    prefetchImage(std::move(shared));
    return shares;
}

void session::prefetchImage(RemotePtr link) {
    if (!downloads || !images || !images->prepare)
        return;
    // The processor decides the image; asking for it waits behind any command of the page on
    // the same connection, and the download then runs on a thread of its own.
    tasks.spawn([this, link = std::move(link)] {
        const Context ctx = Context::withTimeout(ending, limits.otherRoute);
        CancelOnExit release(ctx);
        auto record = selectImage(*images, ctx, *link);
        if (record)
            downloads->prefetch(*record);
        else if (!record.error().is(ErrorKind::ConnectionLost) && !ctx.done())
            downloads->drop();  // a processor without an image: nothing of another one stays
    });
}

Result<std::vector<folder>> session::folders(const Context& ctx, std::string_view path) {
    connectedNas nas;
    {
        std::lock_guard lock(mu_);
        if (state_ == sessionState::connected)
            nas = nas_;
    }
    if (!nas.link)
        return fail("Bitte zuerst verbinden und den laufenden Vorgang abwarten.");
    return work_->listFolders(ctx, nas.shell(), nas.platform, path);
}

Status session::install(selection sel) {
    auto job = beginInstall(std::move(sel));
    if (!job)
        return std::unexpected(job.error());
    tasks.spawn([this, job = std::move(*job)]() mutable { runInstallation(std::move(job)); });
    return {};
}

void session::runInstallation(installJob job) {
    // It hangs off no request, so a closed tab cannot cut it short; only the end of the
    // assistant does.
    Context ctx = Context::withTimeout(ending, limits.installation);
    CancelOnExit release(ctx);
    ProgressFn report = [this](const progress& p) { update(p); };

    Status outcome = work_->install(ctx, job.nas, job.plan, embeddedHelperPayload(), report);
    // A refused choice of the folder step (the port, a folder) keeps the sign-in: the user
    // changes it and installs again. Any other end closes the connection.
    const bool keep = !outcome && choiceFailure(outcome.error());
    if (!keep)
        job.nas.shell().Close();

    finishInstall(outcome);
}

Status session::quit() {
    RemotePtr nas;
    {
        std::lock_guard lock(mu_);
        if (busy(state_))
            return fail("Die Installation läuft. Bitte den Assistenten geöffnet lassen.");
        nas = nas_.link;
    }
    if (nas)
        nas->Close();
    dropImage();
    return {};
}

void session::dropImage() {
    if (downloads)
        downloads->drop();
}

sentence session::imageDetail() const {
    return downloads ? downloads->detail() : sentence();
}

Result<forgotten> session::forgetHost(const Context& ctx, std::string_view host, int port) {
    {
        std::lock_guard lock(mu_);
        if (busy(state_))
            return fail("Ein Vorgang läuft bereits.");
    }
    if (!knownHostsLock().acquire(ctx))
        return fail(*ctx.err());
    struct hold {
        ~hold() { knownHostsLock().release(); }
    } release;
    return forgetKnownHost(knownFile, knownHostsAddress(host, port));
}

void session::shutdownSoon() {
    // Spawned as a task, so the connection that calls this after writing its answer is not held
    // up.
    tasks.spawn([this] { shutdown(); });
}

Result<unitList> session::searchUnits(const Context& ctx) {
    auto units = search.join(ctx, tasks, ending, findUnits);
    if (!units)
        return std::unexpected(units.error());
    markKnownUnits(*units, knownFile);
    unitList out;
    out.found = units->size();
    out.listed = shortList(std::move(*units));
    return out;
}

Result<RemotePtr> session::beginConnect() {
    std::lock_guard lock(mu_);
    if (busy(state_))
        return fail("Ein Vorgang läuft bereits.");
    state_ = sessionState::connecting;
    RemotePtr previous = std::move(nas_.link);
    nas_ = {};
    report_ = progress{};
    return previous;
}

void session::finishConnect(connectedNas nas, connectionInput in) {
    std::lock_guard lock(mu_);
    state_ = sessionState::connected;
    nas_ = std::move(nas);
    input_ = std::move(in);
    report_ = progress{};
}

void session::abandonConnect() {
    std::lock_guard lock(mu_);
    // beginConnect has already emptied nas_, so idle is reached without a connection left over.
    state_ = sessionState::idle;
}

Result<installJob> session::beginInstall(selection sel) {
    std::lock_guard lock(mu_);
    if (state_ != sessionState::connected)
        return fail("Bitte zuerst verbinden. Ein laufender Vorgang muss beendet sein.");
    auto plan = installPlan::make(std::move(sel), {.platform = nas_.platform,
                                                   .host = input_.Host,
                                                   .images = images,
                                                   .token = randomSecret()});
    if (!plan)
        return std::unexpected(plan.error());
    state_ = sessionState::installing;
    report_ = runningState(step::check, "Die Installation beginnt.");
    return installJob{nas_, std::move(*plan)};
}

void session::finishInstall(const Status& outcome) {
    std::lock_guard lock(mu_);
    if (!outcome) {
        const std::string_view kind = failureKind(outcome.error());
        // A lost link is told as the network, whatever step it cut short.
        progress failed =
            stepReport(step::stopped, kind == "connection" ? sentence(kLinkLostText)
                                                           : failureWording(outcome.error()));
        failed.Kind = kind;
        failed.Failed = true;
        failed.Resumable = outcome.error().is(ErrorKind::Resumable);
        report_ = std::move(failed);
    }
    lastUse_ = Clock::now();
    if (!outcome && choiceFailure(outcome.error())) {
        // Signed in as before: the folder step can send a changed choice at once.
        state_ = sessionState::connected;
        return;
    }
    state_ = sessionState::idle;
    // The connection goes with the run; the make and the docker client it found stay known, as
    // they were before the run.
    nas_.link.reset();
}

void session::update(const progress& p) {
    std::lock_guard lock(mu_);
    report_ = p;
}

void session::touch(Clock::time_point at) {
    std::lock_guard lock(mu_);
    lastUse_ = at;
}

session::idleCheck session::idleLongerThan(Clock::duration limit) const {
    std::lock_guard lock(mu_);
    idleCheck out;
    if (!busy(state_))
        out.idle = Clock::now() - lastUse_ > limit;
    out.nas = nas_.link;
    return out;
}

sessionView session::view() const {
    std::lock_guard lock(mu_);
    sessionView v;
    v.state = state_;
    v.nas = nas_;
    v.input = input_;
    v.report = report_;
    v.lastUse = lastUse_;
    return v;
}

}  // namespace qv
