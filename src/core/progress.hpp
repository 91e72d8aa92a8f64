// The operation state as the page sees it, and the pairing record that tells the main app how to
// reach the installed helper. Lives here because installation steps below the session report it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv {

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
    std::string Phase;
    std::string Detail;
    bool Running = false;
    bool Ready = false;
    bool Failed = false;
    // The failed run left its own unfinished install root: a new attempt continues it.
    bool Resumable = false;
    // With Failed: what kind of failure it is, for the page's way forward ("port", "connection" …).
    std::string Kind;
    std::optional<pairing> Connection;

    bool operator==(const progress&) const = default;
};

// Keys in the record's field order; folder lists and the connection are left out when empty,
// "resumable" when false, "kind" when empty.
nlohmann::ordered_json toJson(const pairing& p);
nlohmann::ordered_json toJson(const progress& p);

// A running step's report: the whole record replaces the state.
using ProgressFn = std::function<void(const progress&)>;

// A report with Running set and the other flags clear.
progress runningState(std::string phase, std::string detail);

}  // namespace qv
