// Start-up in its fixed order, then serving until the shutdown has run. The assistant prints
// nothing of its own but one line when no launch page can be made: the rest of the console
// output is the option parser's.
#include "session/startup.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/secret.hpp"
#include "core/settings.hpp"
#include "http/server.hpp"
#include "images/download.hpp"
#include "images/early_check.hpp"
#include "images/image_bundle.hpp"
#include "images/image_keeper.hpp"
#include "search/unit_finder.hpp"
#include "session/browser.hpp"
#include "session/config_dir.hpp"
#include "session/handler.hpp"
#include "session/json_io.hpp"
#include "session/launch_page.hpp"
#include "session/lifecycle.hpp"
#include "session/one_assistant.hpp"
#include "session/options.hpp"
#include "session/session.hpp"
#include "session/signals.hpp"

namespace qv {
namespace {

// How long the launch page waits for the browser at most.
constexpr auto kLaunchPageLife = std::chrono::seconds(60);

// Without a launch page no browser can be sent to the page, and the user would see nothing until
// the idle end; the assistant ends at once instead.
constexpr const char* kNoLaunchPageText =
    "Quorvia Helper Setup: Die Startseite für den Browser lässt sich in keinem Ordner anlegen "
    "(Home-Ordner, $XDG_RUNTIME_DIR, Konfigurationsordner); der Assistent wird beendet.\n";

// The command line after the program name, parsed.
parsedOptions commandLine(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);
    const std::string program = argc > 0 && argv[0] ? argv[0] : "quorvia-helper-setup";
    return parseOptions(program, args);
}

// A start while the user's assistant runs opens that one's page again and ends here: true. A run
// without a browser (tests, by hand) stays out of it.
bool handedOver(const options& opts, const std::string& config,
                std::unique_ptr<oneAssistant>& handover) {
    if (opts.noOpen)
        return false;
    oneAssistant::role role = oneAssistant::role::alone;
    handover = oneAssistant::claim(
        std::filesystem::path(knownHostsPath(config)).parent_path().string(), role);
    return role == oneAssistant::role::handedOver;
}

// The network search on the computer's own networks; test runs and the demo keep it off, and the
// session's own search then finds nothing at once.
void enableSearch(session& a) {
    if (const char* search = std::getenv("QV_NETWORK_SEARCH");
        !search || std::string_view(search) != "off") {
        a.findUnits = [](const Context& ctx) { return findUnits(ctx); };
    }
}

// The image bundle with its download, when the build downloads the image, and the early check of
// its digest; the check, none without a bundle.
std::shared_ptr<earlyCheck> loadImages(session& a) {
    BundleLoad bundle = loadImageBundle();
    a.images = bundle.bundle;
    a.imageError = bundle.error;
    if (settings::switchOn(settings::imageDownloadSwitch) && a.images) {
        // One download per assistant: begun in the background at each sign-in, continued after
        // a cut, taken over by every installation.
        a.downloads = std::make_shared<imageKeeper>([&a](const progress& p) { a.update(p); });
        a.images->prepare = a.downloads->hook();
    }
    // The image's digest is checked while the user signs in: the folder's files from now on, a
    // download as soon as it has arrived. The run takes the verdict over for an unchanged file.
    if (!a.images)
        return nullptr;
    auto early = std::make_shared<earlyCheck>();
    a.images->early = early;
    if (!a.images->prepare)
        early->startFolder(a.images->root, a.images->records);
    return early;
}

// The assistant's own background tasks: the idle watcher and, on Ctrl-C, SIGTERM or SIGHUP, the
// wind-up of the running operation before the assistant ends as on quit. Declared after the
// session: every way out stops them and joins their threads before the session goes.
struct watchers {
    taskGroup background;
    Context stopWatching = Context::withCancel(Context::background());
    Context signalled = watchTerminationSignals();
    Context stopSignalWatch = Context::withCancel(signalled);

    explicit watchers(session& a) {
        background.spawn([&a, stop = stopWatching] { idleWatcher(a, stop); });
        background.spawn([&a, signalled = signalled, stop = stopSignalWatch] {
            stop.wait();
            if (signalled.done())
                endOnSignal(a);
        });
    }
    void stop() const {
        stopWatching.cancel();
        stopSignalWatch.cancel();
    }
};

// A new launch page that leads to the session's page: the browser opener gets its address,
// never the token, since the command lines of the opener and of a browser it starts can be read
// by every local user.
Result<std::shared_ptr<launchPage>> launchPageFor(const session& a,
                                                  const std::vector<launchFolder>& folders) {
    std::string url = "http://" + a.host + "/#";
    url.append(a.token.view());
    auto page = createLaunchPage(folders, url);
    wipe(url);
    return page;
}

// Opens the browser at the page and removes the page after its life. The opener may wait for a
// browser it starts until that browser ends; the page's time runs from now all the same.
void openLaunchPage(const std::shared_ptr<launchPage>& page, watchers& w) {
    w.background.spawn([page] {
        (void)openBrowser(page->url());  // nothing to report: no output of our own
    });
    w.background.spawn([page, stop = w.stopWatching] { page->removeAfter(stop, kLaunchPageLife); });
}

// Sends the browser to the page: false when no launch page can be made. A later start gets a
// new launch page to the same page, opened as the first one was.
bool showPage(session& a, const std::vector<launchFolder>& folders, oneAssistant* handover,
              watchers& w) {
    auto page = launchPageFor(a, folders);
    if (!page)
        return false;
    a.launch = *page;
    openLaunchPage(*page, w);
    if (handover) {
        handover->onShow([&a, &folders, &w] {
            auto next = launchPageFor(a, folders);
            if (!next)
                return false;
            openLaunchPage(*next, w);
            return true;
        });
    }
    return true;
}

// Serves until the shutdown has run, then waits only briefly for a clean end: work still running
// ends with the process.
int serveUntilShutdown(httpServer& server, session& a, std::unique_ptr<oneAssistant>& handover,
                       earlyCheck* early, const doneSignal& done, watchers& w) {
    const bool byShutdown =
        server.serve([&a](const httpRequest& r, const Context& ctx) { return handler(a, r, ctx); });
    // No later start is handed to an assistant that is ending.
    handover.reset();
    if (a.launch)
        a.launch->remove();
    if (!byShutdown) {
        if (early)
            early->stop();
        std::_Exit(0);  // serving broke down: end at once
    }
    done.wait();

    w.stop();
    if (early)
        early->stop();  // within one piece of reading
    const bool serverIdle = server.stop(std::chrono::milliseconds(500));
    if (!serverIdle || !a.tasks.waitFor(std::chrono::milliseconds(500)) ||
        !w.background.waitFor(std::chrono::milliseconds(100))) {
        std::fflush(nullptr);
        std::_Exit(0);
    }
    return 0;
}

}  // namespace

int runAssistant(int argc, char** argv) {
    auto parsed = commandLine(argc, argv);
    if (!parsed.opts) {
        std::fputs(parsed.errorText.c_str(), stderr);
        return parsed.exitStatus;
    }
    const options& opts = *parsed.opts;

    auto port = loopbackListenPort(opts.listen);
    if (!port)
        return 1;
    static_assert(serverLimits{}.bodyKept == kDecodeLimit + 1,
                  "the server keeps what the request decoder reads, and one byte more");
    auto server = httpServer::listen(*port);
    if (!server)
        return 1;
    auto config = userConfigDir();
    if (!config)
        return 1;  // the listener closes with the server

    std::unique_ptr<oneAssistant> handover;
    if (handedOver(opts, *config, handover))
        return 0;

    // Pages an assistant killed outright left behind; a newer one may be another assistant's.
    const std::vector<launchFolder> pageFolders = launchFolders();
    removeStaleLaunchPages(pageFolders);

    // Writes to a client that has gone must fail, not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    const std::string host = "127.0.0.1:" + std::to_string((*server)->port());
    session a(randomSecret(), host, knownHostsPath(*config));
    enableSearch(a);
    std::shared_ptr<earlyCheck> early = loadImages(a);
    // Every way out ends the checks and joins their threads first.
    struct StopChecks {
        std::shared_ptr<earlyCheck>& early;
        ~StopChecks() {
            if (early)
                early->stop();
        }
    } stopChecks{early};

    doneSignal done;
    a.shutdown = configureShutdown(**server, done);
    watchers w(a);
    // Without a launch page the assistant cannot be reached and ends.
    if (!opts.noOpen && !showPage(a, pageFolders, handover.get(), w)) {
        std::fputs(kNoLaunchPageText, stderr);
        handover.reset();
        w.stop();
        return 1;
    }

    return serveUntilShutdown(**server, a, handover, early.get(), done, w);
}

}  // namespace qv
