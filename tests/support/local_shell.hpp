// Runs NAS command texts in this machine's shells, for the tests of shell texts that must hold in
// each shell a NAS may have: dash, bash and BusyBox sh.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/shell.hpp"
#include "nas/remote.hpp"

namespace qvtest {

struct localShell {
    const char* name;
    std::vector<std::string> argv;  // how the shell runs one command text, without the text
};

inline const std::vector<localShell>& localShells() {
    static const std::vector<localShell> shells = {
        {"dash", {"/bin/dash", "-c"}},
        {"bash", {"/bin/bash", "-c"}},
        {"busybox", {"/usr/bin/busybox", "sh", "-c"}},
    };
    return shells;
}

// {exit status, standard output} of the command run by the shell; prefix comes first on the
// command line (such as "timeout 60", a process of its own between this one and the shell).
inline std::pair<int, std::string> runLocally(const localShell& shell, const std::string& command,
                                              const std::string& prefix = {}) {
    std::vector<std::string> argv = shell.argv;
    argv.push_back(command);
    const std::string line = (prefix.empty() ? "" : prefix + " ") + qv::commandArgs(argv);
    FILE* p = ::popen(line.c_str(), "r");
    if (!p)
        return {-1, {}};
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
        out.append(buf, n);
    const int st = ::pclose(p);
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

// The shell as the command channel: every command runs in it, its input left unused, and a
// status other than 0 is the run's error.
class localRemote final : public qv::remote {
  public:
    explicit localRemote(localShell shell) : shell_(std::move(shell)) {}
    qv::RunResult Run(const qv::Context&, std::string_view command, std::string_view) override {
        auto [status, out] = runLocally(shell_, std::string(command));
        if (status == 0)
            return {std::move(out), std::nullopt};
        return {std::move(out), qv::Error::exitStatus(status, "exit " + std::to_string(status))};
    }
    void Close() override {}

  private:
    localShell shell_;
};

}  // namespace qvtest
