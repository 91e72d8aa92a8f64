// Start failures are told apart from Docker's own words, because the one fixed message about the
// port sent users whose start failed for another reason looking in the wrong place.
#include "install/start_failure.hpp"

#include <algorithm>

#include "core/shell.hpp"
#include "core/text.hpp"
#include "nas/file_cli.hpp"

namespace qv {

namespace {

constexpr std::string_view kCpuLimitLine = "    cpus: \"2.0\"\n";

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// A port that could not be bound: "Bind for 0.0.0.0:9487 failed: ..." from Docker's port
// allocator, or "listen tcp4 0.0.0.0:9487: bind: ..." from its proxy. A bind mount's complaint
// ("invalid mount config for type \"bind\": bind source path ...") is not one.
bool failedPortBind(std::string_view line) {
    if (const auto at = line.find("bind for ");
        at != std::string_view::npos && contains(line.substr(at), " failed"))
        return true;
    const auto bind = line.find(": bind: ");
    if (bind == std::string_view::npos)
        return false;
    const std::string_view before = line.substr(0, bind);
    return contains(before, "listen tcp") || contains(before, "listen udp");
}

std::string logPath(const std::string& root) {
    return root + "/" + std::string(kStartLogName);
}

// The message for a start that failed for good. Only a "docker run" that ended with a status of
// its own has words of Docker's to keep; they go into the install root unless the port is the
// reason, and the message names the log only when it was written. A lost connection or the end
// of the run's time, during the start or the log write, leaves the fixed message.
Status startFailed(const Context& ctx, remote& nas, const std::string& root,
                   const RunResult& start) {
    if (!start.error || start.error->kind() != ErrorKind::ExitStatus)
        return fail(kStartPortMessage);
    if (classifyStartOutput(start.output) == startRefusal::portTaken)
        return fail(kStartPortMessage);
    if (!nas.Run(ctx, fileCli::writeOwnerOnly(logPath(root)), start.output).ok())
        return fail(kStartPortMessage);
    return fail(kStartLogMessage);
}

}  // namespace

startRefusal classifyStartOutput(std::string_view output) {
    const std::string text = lowerAscii(output);
    if (contains(text, "nanocpus can not be set"))
        return startRefusal::cpuLimit;
    if (contains(text, "port is already allocated") || contains(text, "address already in use"))
        return startRefusal::portTaken;
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        if (failedPortBind(rest.substr(0, end)))
            return startRefusal::portTaken;
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    return startRefusal::other;
}

std::vector<std::string> withoutCpuLimit(std::vector<std::string> args) {
    const auto at = std::find(args.begin(), args.end(), "--cpus");
    if (at != args.end())
        args.erase(at, at + std::min<std::ptrdiff_t>(2, args.end() - at));
    return args;
}

std::string composeWithoutCpuLimit(std::string_view compose) {
    std::string out(compose);
    if (const auto at = out.find(kCpuLimitLine); at != std::string::npos)
        out.erase(at, kCpuLimitLine.size());
    return out;
}

Status startContainer(const Context& ctx, remote& nas, const std::vector<std::string>& args,
                      const std::string& installRoot, std::string_view compose) {
    RunResult started = nas.Run(ctx, commandArgs(args));
    if (started.ok())
        return {};
    if (classifyStartOutput(started.output) != startRefusal::cpuLimit)
        return startFailed(ctx, nas, installRoot, started);

    // Without CFS the limit can never hold on this NAS; the compose file must say what runs so
    // that a later "docker compose up" works as well.
    const RunResult rewritten =
        nas.Run(ctx, fileCli::writeOwnerOnly(installRoot + "/docker-compose.yaml"),
                composeWithoutCpuLimit(compose));
    if (!rewritten.ok())
        return startFailed(ctx, nas, installRoot, started);
    RunResult again = nas.Run(ctx, commandArgs(withoutCpuLimit(args)));
    if (again.ok())
        return {};
    return startFailed(ctx, nas, installRoot, again);
}

}  // namespace qv
