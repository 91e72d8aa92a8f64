// The one session record of the process: what start-up fixed, and the changing operation state
// guarded by mu. Shared by every request and background task.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/embedded.hpp"
#include "core/error.hpp"
#include "core/media_selection.hpp"
#include "core/progress.hpp"
#include "core/secret.hpp"
#include "core/task_group.hpp"
#include "images/image_bundle.hpp"
#include "inspection/folder.hpp"
#include "install/install_plan.hpp"
#include "nas/connection_input.hpp"
#include "nas/remote.hpp"
#include "session/launch_page.hpp"
#include "session/unit_search.hpp"

namespace qv {

using namespace std::chrono_literals;

using DialFn =
    std::function<Result<RemotePtr>(const Context&, const connectionInput&, const std::string&)>;
using DiscoverFn = std::function<Result<std::string>(const Context&, remote&)>;
using ListFoldersFn = std::function<Result<std::vector<folder>>(
    const Context&, remote&, std::string_view platform, std::string_view path)>;
using InstallFn = std::function<Status(const Context&, remote&, const installPlan&,
                                       std::string_view helperPayload, const ProgressFn&)>;

// Time limits of the session; tests shorten them, the program uses the defaults.
struct sessionLimits {
    Clock::duration connectRoute = 90s;
    Clock::duration otherRoute = 40s;
    Clock::duration installation = 2700s;
};

struct app {
    app(std::string token, std::string host, std::string knownFile);
    app(const app&) = delete;
    app& operator=(const app&) = delete;

    // Replaces the operation state with a whole report; callable from any task.
    void update(const progress& p);

    mutable std::mutex mu;
    const Secret token;
    const std::string host;  // "127.0.0.1:" and the listener's port
    const std::string knownFile;
    RemotePtr nas;                           // guarded by mu
    std::shared_ptr<imageBundle> images;     // fixed after start-up
    std::optional<Error> imageError;         // fixed after start-up
    connectionInput input;                   // guarded by mu; never holds the password
    std::string docker;                      // guarded by mu
    progress state;                          // guarded by mu
    bool busy = false;                       // guarded by mu
    Clock::time_point lastUse;               // guarded by mu
    std::function<void()> shutdown = [] {};  // fixed after start-up; runs once
    DialFn dial;                             // the NAS connector, dialNAS
    // The further NAS steps of the routes and the installation; the real ones unless a test
    // replaces them.
    DiscoverFn discover;
    ListFoldersFn listFolders;
    InstallFn install;
    FindUnitsFn findUnits;  // the network search for NAS units
    unitSearch search;      // joins concurrent /api/discover requests
    sessionLimits limits;
    std::span<const EmbeddedFile> pageFiles;
    // The launch page the browser was sent to, if any; the first authenticated API request
    // deletes it. Fixed after start-up.
    std::shared_ptr<launchPage> launch;
    // Ends when the assistant is told to stop (SIGINT, SIGTERM, SIGHUP): the running operation's
    // context hangs off it, so that the operation winds up, removes its temporary files and
    // closes the NAS connection before the process ends.
    const Context ending = Context::withCancel(Context::background());
    // Installation and shutdown tasks; declared last so that it waits before anything goes.
    taskGroup tasks;
};

}  // namespace qv
