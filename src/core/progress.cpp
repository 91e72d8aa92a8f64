// JSON forms of the operation state and the pairing record.
#include "core/progress.hpp"

namespace qv {

nlohmann::ordered_json toJson(const pairing& p) {
    nlohmann::ordered_json j;
    j["schema"] = p.Schema;
    j["platform"] = p.Platform;
    j["host"] = p.Host;
    j["port"] = p.Port;
    j["token"] = p.Token;
    j["project"] = p.Project;
    j["movies"] = p.Movies;
    j["series"] = p.Series;
    if (!p.MovieFolders.empty())
        j["movieFolders"] = p.MovieFolders;
    if (!p.SeriesFolders.empty())
        j["seriesFolders"] = p.SeriesFolders;
    return j;
}

nlohmann::ordered_json toJson(const progress& p) {
    nlohmann::ordered_json j;
    j["phase"] = p.Phase;
    j["detail"] = p.Detail;
    j["running"] = p.Running;
    j["ready"] = p.Ready;
    j["failed"] = p.Failed;
    if (p.Resumable)
        j["resumable"] = true;
    if (!p.Kind.empty())
        j["kind"] = p.Kind;
    if (p.Connection)
        j["connection"] = toJson(*p.Connection);
    return j;
}

progress runningState(std::string phase, std::string detail) {
    progress p;
    p.Phase = std::move(phase);
    p.Detail = std::move(detail);
    p.Running = true;
    return p;
}

}  // namespace qv
