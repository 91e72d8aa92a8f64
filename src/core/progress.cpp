// JSON forms of the operation state and the pairing record.
#include "core/progress.hpp"

#include <array>

namespace qv {
namespace {

// Builds the reports of an operation and turns them into JSON. The table kSteps ties a step to its
// id and phase name, and both lookups go through row. stepReport fills a progress from a step and
// a sentence, runningState adds the running flag, and toJson writes the result with the pairing
// nested inside it.
struct stepRow {
    step s;
    std::string_view id;
    std::string_view phase;
};

// The row for none must stay first, because row falls back to kSteps[0] for a step it does not
// find.
constexpr std::array<stepRow, 10> kSteps{{
    {step::none, "", ""},
    {step::check, "check", "Prüfen"},
    {step::download, "download", "Herunterladen"},
    {step::transfer, "transfer", "Übertragen"},
    {step::install, "install", "Installieren"},
    {step::start, "start", "Starten"},
    {step::verify, "verify", "Verbindung prüfen"},
    {step::analysis, "analysis", "Analyse vorbereiten"},
    {step::ready, "ready", "Bereit"},
    {step::stopped, "stopped", "Einrichtung angehalten"},
}};

const stepRow& row(step s) {
    for (const auto& r : kSteps) {
        if (r.s == s)
            return r;
    }
    return kSteps[0];
}

}  // namespace

std::string_view stepId(step s) {
    return row(s).id;
}

std::string_view phaseName(step s) {
    return row(s).phase;
}

nlohmann::ordered_json toJson(const pairing& p) {
    // ordered_json keeps the order of insertion, so moving these lines changes the order of the
    // keys.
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
    if (p.Step != step::none)
        j["step"] = stepId(p.Step);
    // The values alone decide: a template without values is not written, as the detail already
    // says it all.
    if (!p.DetailValues.empty()) {
        j["detailTemplate"] = p.DetailTemplate;
        j["detailValues"] = toJson(p.DetailValues);
    }
    return j;
}

// With the template "{n} files" and n = 3, Detail becomes "3 files", while the template and the
// value are kept beside it.
progress stepReport(step s, const sentence& detail) {
    progress p;
    p.Step = s;
    p.Phase = phaseName(s);
    p.Detail = detail.text();
    if (!detail.Values.empty()) {
        p.DetailTemplate = detail.Template;
        p.DetailValues = detail.Values;
    }
    return p;
}

progress runningState(step s, const sentence& detail) {
    progress p = stepReport(s, detail);
    p.Running = true;
    return p;
}

}  // namespace qv
