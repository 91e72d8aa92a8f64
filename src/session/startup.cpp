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

}  // namespace

int runAssistant(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);
    const std::string program = argc > 0 && argv[0] ? argv[0] : "quorvia-helper-setup";

    auto parsed = parseOptions(program, args);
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

    // A start while the user's assistant runs opens that one's page again and ends here. A run
    // without a browser (tests, by hand) stays out of it.
    std::unique_ptr<oneAssistant> handover;
    if (!opts.noOpen) {
        oneAssistant::role role = oneAssistant::role::alone;
        handover = oneAssistant::claim(
            std::filesystem::path(knownHostsPath(*config)).parent_path().string(), role);
        if (role == oneAssistant::role::handedOver)
            return 0;
    }

    // Pages an assistant killed outright left behind; a newer one may be another assistant's.
    const std::vector<launchFolder> pageFolders = launchFolders();
    removeStaleLaunchPages(pageFolders);

    // Writes to a client that has gone must fail, not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    const std::string host = "127.0.0.1:" + std::to_string((*server)->port());
    session a(randomSecret(), host, knownHostsPath(*config));
    // The network search on the computer's own networks; test runs and the demo keep it off,
    // and the session's own search then finds nothing at once.
    if (const char* search = std::getenv("QV_NETWORK_SEARCH");
        !search || std::string_view(search) != "off") {
        a.findUnits = [](const Context& ctx) { return findUnits(ctx); };
    }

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
    std::shared_ptr<earlyCheck> early;
    if (a.images) {
        early = std::make_shared<earlyCheck>();
        a.images->early = early;
        if (!a.images->prepare)
            early->startFolder(a.images->root, a.images->records);
    }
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

    taskGroup background;
    Context stopWatching = Context::withCancel(Context::background());
    background.spawn([&a, stopWatching] { idleWatcher(a, stopWatching); });
    // Ctrl-C, SIGTERM or SIGHUP: the running operation winds up, then the assistant ends as on
    // quit.
    const Context signalled = watchTerminationSignals();
    const Context stopSignalWatch = Context::withCancel(signalled);
    background.spawn([&a, signalled, stopSignalWatch] {
        stopSignalWatch.wait();
        if (signalled.done())
            endOnSignal(a);
    });
    // The browser opener gets the address of a launch page, never the token: the command lines
    // of the opener and of a browser it starts can be read by every local user. Without a launch
    // page the assistant cannot be reached and ends.
    if (!opts.noOpen) {
        std::string url = "http://" + a.host + "/#";
        url.append(a.token.view());
        auto page = createLaunchPage(pageFolders, url);
        wipe(url);
        if (!page) {
            std::fputs(kNoLaunchPageText, stderr);
            handover.reset();
            stopWatching.cancel();
            stopSignalWatch.cancel();
            return 1;
        }
        a.launch = *page;
        // The opener may wait for a browser it starts until that browser ends; the page's time
        // runs from now all the same.
        background.spawn([page = *page] {
            (void)openBrowser(page->url());  // nothing to report: no output of our own
        });
        background.spawn(
            [page = *page, stopWatching] { page->removeAfter(stopWatching, kLaunchPageLife); });
        // A later start: a new launch page to the same page, opened as the first one was.
        if (handover) {
            handover->onShow([&a, &pageFolders, &background, stopWatching] {
                std::string again = "http://" + a.host + "/#";
                again.append(a.token.view());
                auto next = createLaunchPage(pageFolders, again);
                wipe(again);
                if (!next)
                    return false;
                background.spawn([next = *next] { (void)openBrowser(next->url()); });
                background.spawn([next = *next, stopWatching] {
                    next->removeAfter(stopWatching, kLaunchPageLife);
                });
                return true;
            });
        }
    }

    const bool byShutdown = (*server)->serve(
        [&a](const httpRequest& r, const Context& ctx) { return handler(a, r, ctx); });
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

    // Work still running ends with the process; wait only briefly for a clean end.
    stopWatching.cancel();
    stopSignalWatch.cancel();
    if (early)
        early->stop();  // within one piece of reading
    const bool serverIdle = (*server)->stop(std::chrono::milliseconds(500));
    if (!serverIdle || !a.tasks.waitFor(std::chrono::milliseconds(500)) ||
        !background.waitFor(std::chrono::milliseconds(100))) {
        std::fflush(nullptr);
        std::_Exit(0);
    }
    return 0;
}

}  // namespace qv
