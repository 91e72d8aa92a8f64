// The launch page: a small file that forwards the browser to the assistant's page with the
// session token in the fragment. The browser opener, and a browser it starts, get only the file's
// address, so no process's command line ever shows the token. It goes to the user's home folder
// where that is safe (a browser confined to the home, as snap packages are, reads nothing
// elsewhere), else to a folder that is the user's alone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "session/config_dir.hpp"

namespace qv {

class launchPage {
  public:
    // Creates the file directly in folder under a random name, exclusively and readable and
    // writable by its owner only, with the forwarding to pageURL in it.
    [[nodiscard]] static Result<std::shared_ptr<launchPage>> create(const std::string& folder,
                                                                    std::string_view pageURL);
    ~launchPage() { remove(); }
    launchPage(const launchPage&) = delete;
    launchPage& operator=(const launchPage&) = delete;

    const std::string& path() const { return path_; }
    // The "file://" address of the file, for the browser opener.
    std::string url() const;

    // Deletes the file; only the first call does anything. Callable from any task.
    void remove();
    // Deletes the file after limit unless it has gone or stop has ended before.
    void removeAfter(const Context& stop, Clock::duration limit);

  private:
    explicit launchPage(std::string path);
    std::string path_;
    std::atomic<bool> removed_{false};
};

// A folder the launch page may go to.
struct launchFolder {
    std::string path;
    // Must belong to the user and be closed to everyone else; otherwise (the home folder) it is
    // enough that no one else can write to it or to a folder above it, as ssh asks of a home.
    bool ownerOnly = false;
    bool create = false;  // made owner-only (with missing parents) when it is missing
};

// Where the launch page may go, best first: the home folder ($HOME, else the user database's);
// the user's runtime folder ($XDG_RUNTIME_DIR); the assistant's own folder in the configuration
// folder. What is taken of them is decided when the page is made.
std::vector<launchFolder> launchFolders(const EnvFn& env = processEnv);

// The folder with symbolic links resolved, when it is fit for the launch page: it and every
// folder above it belong to the user or to root and are closed to others' writing (unless
// sticky, as /tmp), so that no other user can rename the page and plant one of their own; an
// owner-only folder must also be the user's and closed to everyone else.
std::optional<std::string> launchPageFolder(const launchFolder& folder);

// Makes the launch page in the first folder fit for it.
[[nodiscard]] Result<std::shared_ptr<launchPage>> createLaunchPage(
    const std::vector<launchFolder>& folders, std::string_view pageURL);

// Launch pages older than this are left over from an assistant that was killed: a newer one may
// be one that another assistant is starting with.
inline constexpr std::chrono::minutes kStaleLaunchPage{10};

// Removes launch pages older than the age from the folders that are fit for one (none is made):
// only the user's own regular files with a launch page's name. Returns how many went.
std::size_t removeStaleLaunchPages(const std::vector<launchFolder>& folders,
                                   std::chrono::seconds olderThan = kStaleLaunchPage);

// The page's markup: a refresh to pageURL (no script), and the same address as a link for a
// browser that does not follow the refresh. pageURL must need no HTML escaping.
std::string launchPageMarkup(std::string_view pageURL);

// "file://" and the absolute path, every byte outside the unreserved characters and "/"
// percent-encoded.
std::string fileURL(std::string_view absolutePath);

}  // namespace qv
