// The NAS's docker client: every docker command line the assistant sends is built here, from the
// client's path that the discovery found.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

class dockerCli {
  public:
    explicit dockerCli(std::string path) : path_(std::move(path)) {}

    // The client's absolute path on the NAS.
    const std::string& path() const { return path_; }

    // The daemon's version: answers only while the daemon runs.
    std::string serverVersion() const;
    // The daemon's data folder (its images and containers).
    std::string rootDir() const;
    // Every container's name and published ports, one line each.
    std::string containers() const;
    // Every container's name and the value of the label key (empty without it), one line each.
    std::string containerLabels(std::string_view key) const;
    // Removes a container, stopping it first when it runs.
    std::string removeContainer(std::string_view name) const;
    // Imports an image file.
    std::string load(std::string_view file) const;
    // Everything Docker reports of an image, as one line of JSON.
    std::string inspectImageJson(std::string_view image) const;
    // The storage driver's status as JSON: names containerd's snapshotter when the daemon keeps
    // its images in containerd's image store.
    std::string storageStatus() const;
    // Everything Docker reports of the image named by id, or else by the other name when one is
    // given, as one line of JSON after the storage driver's status (storageStatus): the daemon's
    // complaints about a missing image stay out.
    std::string confirmImage(std::string_view id,
                             std::optional<std::string_view> otherName = std::nullopt) const;
    // The same for the image id alone, without the braces.
    std::string imageWithStorage(std::string_view id) const;
    // "docker build" with the given arguments.
    std::string build(const std::vector<std::string>& args) const;
    // The whole argument list of "docker run" with the given arguments, the client's path first.
    std::vector<std::string> runArgv(const std::vector<std::string>& args) const;
    // Runs a command inside a container.
    std::string exec(std::string_view container, const std::vector<std::string>& command) const;
    // The same with the command's standard input fed from this command's.
    std::string execWithInput(std::string_view container,
                              const std::vector<std::string>& command) const;

  private:
    std::vector<std::string> argv(std::string_view verb,
                                  const std::vector<std::string>& args) const;

    std::string path_;
};

}  // namespace qv
