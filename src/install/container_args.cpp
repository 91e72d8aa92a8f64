// Docker argument lists built from the user's choice, and the mirror address probe.
#include "install/container_args.hpp"

#include <sys/socket.h>

#include "core/net_address.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "install/config_files.hpp"
#include "nas/probe_cli.hpp"

namespace qv {

namespace {

// A public unicast IPv4 address: not unspecified, loopback, multicast, link-local, broadcast or
// private.
bool publicIPv4(std::string_view text, std::string& dotted) {
    const auto a = parseAddress(text);
    // The family is tested before the class, so an IPv6 address is refused even if it is global.
    // Text that does not parse ends here too.
    if (!a || a->family != AF_INET || classify(*a) != addressKind::global)
        return false;
    // Written only on success, and from the parsed address instead of the input text, so the
    // caller passes on the parser's own spelling.
    dotted = a->text();
    return true;
}

}  // namespace

std::vector<std::string> mountArgs(const installPlan& plan) {
    std::vector<std::string> args;
    for (const mediaMount& m : plan.mounts()) {
        args.push_back("--volume");
        // Docker splits this value at its colons, which is why validateSelection refuses folder
        // names containing one. A folder "/a" seen as "/media/a" becomes "/a:/media/a:ro".
        args.push_back(m.folder + ":" + m.container + ":ro");
    }
    return args;
}

std::string firstPublicStreamAddress(std::string_view output) {
    std::size_t start = 0;
    // With "<=", empty output or a final line feed gives one last empty line; it has no fields,
    // and start then passes the size and ends the loop.
    while (start <= output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string_view::npos)
            end = output.size();
        const auto f = blankSeparatedFields(output.substr(start, end - start), kLineSpace);
        std::string dotted;
        // The size test must come first, as a blank or one-word line has no f[1].
        if (f.size() >= 2 && f[1] == "STREAM" && publicIPv4(f[0], dotted))
            return dotted;
        start = end + 1;
    }
    return {};
}

std::vector<std::string> buildRepositoryHostArgs(const Context& ctx, remote& nas,
                                                 std::string_view mirrorHost) {
    if (mirrorHost.empty())
        return {};
    // A failed probe and one without a usable address both give an empty list, not an error, so
    // the caller cannot tell them apart.
    RunResult r = nas.Run(ctx, probeCli::hostAddresses(mirrorHost));
    if (!r.ok())
        return {};
    const std::string address = firstPublicStreamAddress(r.output);
    if (address.empty())
        return {};
    return {"--add-host", std::string(mirrorHost) + ":" + address};
}

std::vector<std::string> buildRepositoryHostArgs(const Context& ctx, remote& nas) {
    return buildRepositoryHostArgs(ctx, nas, settings::mirrorHost);
}

std::string installerLabel() {
    return std::string(settings::installerLabel) + "=" + std::string(settings::version);
}

std::vector<std::string> containerStartArgs(const dockerCli& docker, const installPlan& plan,
                                            const surveyFindings& found, std::string_view image) {
    std::vector<std::string> args = {
        "-d",
        "--name",
        "quorvia-helper",
        "--label",
        installerLabel(),
        "--restart",
        "unless-stopped",
        "--init",
        "--cpus",
        "2",
        "--memory",
        "2g",
        "--cap-drop",
        "ALL",
        "--security-opt",
        "no-new-privileges:true",
        "--publish",
        std::to_string(plan.chosen().port()) + ":9487",
        "--env-file",
        found.installRoot + "/helper.env",
        "--volume",
        found.installRoot + "/data:/data",
    };
    // Docker refuses to start a container with a device that does not exist, so it is passed only
    // when the survey found exactly this path.
    if (found.renderDevice == kRenderDevice) {
        args.push_back("--device");
        args.push_back(std::string(kRenderDevice) + ":" + std::string(kRenderDevice) + ":rwm");
    }
    for (std::string& a : mountArgs(plan))
        args.push_back(std::move(a));
    // The image must come last: docker run takes whatever follows it as the container's command,
    // not as options.
    args.emplace_back(image);
    return docker.runArgv(args);
}

}  // namespace qv
