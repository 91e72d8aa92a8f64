// Docker command lines, each argument quoted by the one quoting rule.
#include "nas/docker_cli.hpp"

#include "core/shell.hpp"

namespace qv {

// The template stands in literal single quotes, so the shell hands its braces to docker untouched;
// only the path varies and needs shellQuote.
std::string dockerCli::serverVersion() const {
    return shellQuote(path_) + " info --format '{{.ServerVersion}}'";
}

std::string dockerCli::rootDir() const {
    return commandArgs({path_, "info", "--format", "{{.DockerRootDir}}"});
}

std::string dockerCli::containers() const {
    return shellQuote(path_) + " ps -a --format '{{.Names}} {{.Ports}}'";
}

// Shell quoting covers the whole format argument, but the key also sits inside a string literal of
// docker's template, so it must hold no double quote or backslash.
std::string dockerCli::containerLabels(std::string_view key) const {
    return commandArgs(
        {path_, "ps", "-a", "--format", "{{.Names}} {{.Label \"" + std::string(key) + "\"}}"});
}

std::string dockerCli::removeContainer(std::string_view name) const {
    return commandArgs({path_, "rm", "-f", std::string(name)});
}

std::string dockerCli::load(std::string_view file) const {
    return commandArgs({path_, "load", "--input", std::string(file)});
}

std::string dockerCli::inspectImageJson(std::string_view image) const {
    return commandArgs({path_, "image", "inspect", "--format", "{{json .}}", std::string(image)});
}

std::string dockerCli::storageStatus() const {
    return commandArgs({path_, "info", "--format", "{{json .DriverStatus}}"});
}

std::string dockerCli::confirmImage(std::string_view id,
                                    std::optional<std::string_view> otherName) const {
    // The status comes first, and && ends the chain when it fails. The braces keep the fallback
    // inside that condition: without them, a failed status would still run the inspection after
    // ||.
    std::string command = storageStatus() + " && { " + inspectImageJson(id) + " 2>/dev/null";
    if (otherName)
        command += " || " + inspectImageJson(*otherName) + " 2>/dev/null";
    return command + "; }";
}

std::string dockerCli::imageWithStorage(std::string_view id) const {
    return storageStatus() + " && " + inspectImageJson(id) + " 2>/dev/null";
}

std::string dockerCli::build(const std::vector<std::string>& args) const {
    return commandArgs(argv("build", args));
}

// Hands back separate, unquoted words, unlike build, which joins them into one shell line.
std::vector<std::string> dockerCli::runArgv(const std::vector<std::string>& args) const {
    return argv("run", args);
}

std::string dockerCli::exec(std::string_view container,
                            const std::vector<std::string>& command) const {
    std::vector<std::string> args = {std::string(container)};
    args.insert(args.end(), command.begin(), command.end());
    return commandArgs(argv("exec", args));
}

std::string dockerCli::execWithInput(std::string_view container,
                                     const std::vector<std::string>& command) const {
    // Docker's options must precede the container; after it, -i would belong to the command run
    // inside.
    std::vector<std::string> args = {"-i", std::string(container)};
    args.insert(args.end(), command.begin(), command.end());
    return commandArgs(argv("exec", args));
}

std::vector<std::string> dockerCli::argv(std::string_view verb,
                                         const std::vector<std::string>& args) const {
    // With the verb exec and the arguments web and ls this gives path_, exec, web, ls; quoting is
    // left to commandArgs.
    std::vector<std::string> all = {path_, std::string(verb)};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

}  // namespace qv
