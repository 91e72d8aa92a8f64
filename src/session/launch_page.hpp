// The launch page: a small file in the user's home folder that forwards the browser to the
// assistant's page with the session token in the fragment. The browser opener, and a browser it
// starts, get only the file's address, so no process's command line ever shows the token.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"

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

// The page's markup: a refresh to pageURL (no script), and the same address as a link for a
// browser that does not follow the refresh. pageURL must need no HTML escaping.
std::string launchPageMarkup(std::string_view pageURL);

// "file://" and the absolute path, every byte outside the unreserved characters and "/"
// percent-encoded.
std::string fileURL(std::string_view absolutePath);

}  // namespace qv
