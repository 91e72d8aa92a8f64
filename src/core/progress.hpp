// The operation state as the page sees it, and the pairing record that tells the main app how to
// reach the installed helper. Lives here because installation steps below the session report it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/sentence.hpp"

namespace qv {

// The steps of an installation as the status record names them. The code names a step; its
// German phase name (what the user reads) and its stable id (what the page keys on) come from
// one table in progress.cpp.
enum class step {
    none,      // no operation reported yet: empty phase, no id
    check,     // "Prüfen"
    download,  // "Herunterladen"
    transfer,  // "Übertragen"
    install,   // "Installieren"
    start,     // "Starten"
    verify,    // "Verbindung prüfen"
    analysis,  // "Analyse vorbereiten"
    ready,     // "Bereit"
    stopped,   // "Einrichtung angehalten"
};

// "check", "download" …; empty for none.
std::string_view stepId(step s);
// The German phase name; empty for none.
std::string_view phaseName(step s);

struct pairing {
    std::string RenderDevice;  // for the container configuration only; never written to JSON
    int Schema = 1;
    std::string Platform;
    std::string Host;
    int Port = 0;
    std::string Token;
    std::string Project;
    std::string Movies;
    std::string Series;
    std::vector<std::string> MovieFolders;
    std::vector<std::string> SeriesFolders;

    bool operator==(const pairing&) const = default;
};

struct progress {
    std::string Phase;   // phaseName(Step)
    std::string Detail;  // the detail's text as the user reads it
    bool Running = false;
    bool Ready = false;
    bool Failed = false;
    // The failed run left its own unfinished install root: a new attempt continues it.
    bool Resumable = false;
    // With Failed: what kind of failure it is, for the page's way forward ("port", "connection" …).
    std::string Kind;
    std::optional<pairing> Connection;
    step Step = step::none;
    // A detail with values: its catalog template and the values (Detail is the template filled).
    std::string DetailTemplate;
    std::vector<namedValue> DetailValues;

    bool operator==(const progress&) const = default;
};

// Keys in the record's field order; folder lists and the connection are left out when empty,
// "resumable" when false, "kind" when empty. After them: "step", the step's id (left out for
// none), and for a detail with values "detailTemplate" (its catalog key) and "detailValues"
// (an object of the values by name), so that the page translates the template itself.
nlohmann::ordered_json toJson(const pairing& p);
nlohmann::ordered_json toJson(const progress& p);

// A running step's report: the whole record replaces the state.
using ProgressFn = std::function<void(const progress&)>;

// A report of the step with its detail, every flag clear.
progress stepReport(step s, const sentence& detail);
// A report with Running set and the other flags clear.
progress runningState(step s, const sentence& detail);

}  // namespace qv
