// The helper's right to read its media folders: judged early from owner and mode where they
// decide, and asked of the helper container itself once it runs.
#include "inspection/folder_access.hpp"

#include <charconv>
#include <vector>

#include "core/text.hpp"
#include "nas/folder_cli.hpp"

namespace qv {

const std::string_view kFolderListScript =
    "const fs=require('fs');for(const p of process.argv.slice(1)){try{fs.readdirSync(p);"
    "fs.accessSync(p,fs.constants.R_OK|fs.constants.X_OK)}catch(e){console.log('unlisted '+p);"
    "process.exit(1)}}console.log('listed');";

namespace {

std::optional<long> number(std::string_view text) {
    long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < 0)
        return std::nullopt;
    return value;
}

}  // namespace

sentence folderAccessMessage(std::string_view nasFolder) {
    return sentence(kFolderUnreadableTemplate, {{"folder", std::string(nasFolder)}});
}

std::optional<folderMode> parseFolderMode(std::string_view output) {
    const std::string_view text = trimAsciiSpace(output);
    const std::string_view line = text.substr(0, text.find('\n'));
    const auto f = blankSeparatedFields(line);
    if (f.size() < 4 || f[0].size() < 10 || f[0][0] != 'd')
        return std::nullopt;
    for (std::size_t i = 1; i < 10; ++i) {
        if (std::string_view("rwxsStT-").find(f[0][i]) == std::string_view::npos)
            return std::nullopt;
    }
    const auto uid = number(f[2]);
    const auto gid = number(f[3]);
    if (!uid || !gid)
        return std::nullopt;
    return folderMode{std::string(f[0]), *uid, *gid};
}

bool modeLocksOutHelper(const folderMode& found) {
    const std::string& m = found.mode;
    if (m.size() < 10)
        return false;
    // "+" marks an ACL; any other mark but the plain security context "." is not ours to judge.
    if (m.size() > 11 || (m.size() == 11 && m[10] != '.'))
        return false;
    // Root's own bits or root's group could still let the container's root in.
    if (found.uid == 0 || found.gid == 0)
        return false;
    const bool othersRead = m[7] == 'r';
    const bool othersSearch = m[9] == 'x' || m[9] == 't';
    return !(othersRead && othersSearch);
}

Status checkFolderModes(const Context& ctx, remote& nas, std::string_view nasFolder) {
    const RunResult r = nas.Run(ctx, folderCli::modeAndOwner(nasFolder));
    // No answer is no verdict: the next step on the NAS meets a lost connection anyway.
    if (!r.ok())
        return {};
    const auto found = parseFolderMode(r.output);
    if (found && modeLocksOutHelper(*found))
        return fail(Error::templated(folderAccessMessage(nasFolder), ErrorKind::FolderRefused));
    return {};
}

Status checkHelperListsFolder(const Context& ctx, const connectedNas& nas,
                              std::string_view container, std::string_view containerPath,
                              std::string_view nasFolder) {
    const std::string command = nas.docker.exec(
        container,
        {"node", "-e", std::string(kFolderListScript), "--", std::string(containerPath)});
    const RunResult r = nas.shell().Run(ctx, command);
    const std::string_view said = trimAsciiSpace(r.output);
    if (r.ok() && said == "listed")
        return {};
    if (!r.ok() && said.find("unlisted ") != std::string_view::npos)
        return fail(Error::templated(folderAccessMessage(nasFolder), ErrorKind::FolderRefused));
    return fail(kHelperCheckFailed);
}

}  // namespace qv
