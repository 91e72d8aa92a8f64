// The one session of the process: what start-up fixed, and the changing state of the
// connection and the operation, guarded by the session's own lock. Shared by every request and
// background task.
//
// States and their transitions:
//   idle       --beginConnect-->   connecting   (a previous connection is handed back to close)
//   connected  --beginConnect-->   connecting
//   connecting --finishConnect-->  connected
//   connecting --abandonConnect--> idle         (a failed sign-in leaves no connection)
//   connected  --beginInstall-->   installing
//   installing --finishInstall-->  idle         (the run has closed the connection)
//   installing --finishInstall-->  connected    (a refused port or folder: the sign-in stays)
// connecting and installing are busy: no other connect, folder listing, installation or quit
// starts then. Closing the connection on quit, at the idle limit or on a signal leaves the state
// as it is; the process ends right after.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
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
#include "images/image_keeper.hpp"
#include "inspection/folder.hpp"
#include "install/install_plan.hpp"
#include "nas/connected_nas.hpp"
#include "nas/connection_input.hpp"
#include "nas/known_hosts.hpp"
#include "nas/remote.hpp"
#include "session/launch_page.hpp"
#include "session/nas_work.hpp"
#include "session/unit_search.hpp"

namespace qv {

using namespace std::chrono_literals;

// Time limits of the session; tests shorten them, the program uses the defaults.
struct sessionLimits {
    Clock::duration connectRoute = 90s;
    Clock::duration otherRoute = 40s;
    Clock::duration installation = 2700s;
};

enum class sessionState { idle, connecting, connected, installing };

// A copy of the changing state, taken under the lock.
struct sessionView {
    sessionState state = sessionState::idle;
    connectedNas nas;       // its link is null without a connection
    connectionInput input;  // never holds the password
    progress report;
    Clock::time_point lastUse;

    bool busy() const {
        return state == sessionState::connecting || state == sessionState::installing;
    }
};

// What an accepted installation runs with.
struct installJob {
    connectedNas nas;
    installPlan plan;
};

class session {
  public:
    session(std::string token, std::string host, std::string knownFile,
            std::shared_ptr<nasWork> work = std::make_shared<realNasWork>());
    session(const session&) = delete;
    session& operator=(const session&) = delete;

    // The operations of the API. --------------------------------------------------------------

    // The operation state as the page sees it.
    progress status() const;
    // Ends any previous connection, signs in, finds the container engine and lists the shares;
    // the session keeps the new connection and the input without password and fingerprint.
    [[nodiscard]] Result<std::vector<folder>> connect(const Context& ctx, connectionInput in);
    // The folders under path on the connected NAS.
    [[nodiscard]] Result<std::vector<folder>> folders(const Context& ctx, std::string_view path);
    // Accepts the installation and starts it among the tasks; it hangs off no request.
    [[nodiscard]] Status install(selection sel);
    // The installation task itself: the run under its own deadline, then the connection is
    // closed and the installation finished.
    void runInstallation(installJob job);
    // Closes the connection unless an operation runs.
    [[nodiscard]] Status quit();
    // Takes the keys on record for the NAS at host and port out of the known-hosts file, so
    // that its new key is asked for as on first contact. Refused while busy.
    [[nodiscard]] Result<forgotten> forgetHost(const Context& ctx, std::string_view host, int port);
    // Runs the shutdown among the tasks, off the caller's thread.
    void shutdownSoon();
    // Ends a background download of the image and forgets every byte of it (quit, idle end,
    // signal).
    void dropImage();
    // The line the folder step shows about the image fetched in the background; empty: none.
    sentence imageDetail() const;
    // The NAS units on the network for the page's list, each marked when its address has a
    // host key on record, the mark weighed before the list is cut; joins a search that is
    // already running.
    [[nodiscard]] Result<unitList> searchUnits(const Context& ctx);

    // The transitions. ------------------------------------------------------------------------

    // idle or connected -> connecting; the previous connection (or none) for the caller to
    // close. Refused while busy.
    [[nodiscard]] Result<RemotePtr> beginConnect();
    // connecting -> connected, with the password and fingerprint already cleared from in.
    void finishConnect(connectedNas nas, connectionInput in);
    // connecting -> idle.
    void abandonConnect();
    // connected -> installing: checks the selection against the platform, builds the pairing
    // record and sets the start state. Refused without connection or while busy.
    [[nodiscard]] Result<installJob> beginInstall(selection sel);
    // installing -> idle: a failure becomes the failed state; the connection is dropped and the
    // time of last use renewed.
    void finishInstall(const Status& outcome);

    // Replaces the operation state with a whole report; callable from any task.
    void update(const progress& p);
    // Marks the session as used at the given time.
    void touch(Clock::time_point at = Clock::now());
    // Whether the session has not been busy and unused for longer than limit, and its
    // connection (which may be none).
    struct idleCheck {
        bool idle = false;
        RemotePtr nas;
    };
    idleCheck idleLongerThan(Clock::duration limit) const;
    sessionView view() const;

    nasWork& work() { return *work_; }

    // Fixed after start-up. ----------------------------------------------------------------------
    const Secret token;
    const std::string host;  // "127.0.0.1:" and the listener's port
    const std::string knownFile;
    std::shared_ptr<imageBundle> images;
    std::optional<Error> imageError;
    // The downloaded image kept while the assistant runs, when the build downloads it: fetched in
    // the background after each sign-in, taken over by the installation (the bundle's prepare).
    std::shared_ptr<imageKeeper> downloads;
    std::function<void()> shutdown = [] {};  // runs once
    // The network search for NAS units. Only the program's start-up puts the real search here;
    // a session built anywhere else (tests, fuzz targets) searches nothing and finds nothing.
    FindUnitsFn findUnits = &findNoUnits;
    unitSearch search;  // joins concurrent searches
    sessionLimits limits;
    std::span<const EmbeddedFile> pageFiles;
    // The launch page the browser was sent to, if any; the first authenticated API request
    // deletes it.
    std::shared_ptr<launchPage> launch;
    // Ends when the assistant is told to stop (SIGINT, SIGTERM, SIGHUP): the running operation's
    // context hangs off it, so that the operation winds up, removes its temporary files and
    // closes the NAS connection before the process ends.
    const Context ending = Context::withCancel(Context::background());

  private:
    // Fetches the image for the signed-in NAS's processor in the background.
    void prefetchImage(RemotePtr link);

    const std::shared_ptr<nasWork> work_;
    mutable std::mutex mu_;
    sessionState state_ = sessionState::idle;  // guarded by mu_
    connectedNas nas_;                         // guarded by mu_
    connectionInput input_;                    // guarded by mu_; never holds the password
    progress report_;                          // guarded by mu_
    Clock::time_point lastUse_;                // guarded by mu_

  public:
    // Installation and shutdown tasks; declared last so that it waits before anything goes.
    taskGroup tasks;
};

}  // namespace qv
