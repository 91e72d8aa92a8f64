// JSON in and out of the local API: the strict request decoder and the two answer writers.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/media_selection.hpp"
#include "http/message.hpp"
#include "nas/connection_input.hpp"

namespace qv {

// Only this much of a request body is ever looked at.
inline constexpr std::size_t kDecodeLimit = 8192;

inline constexpr const char* kUsePageMessage = "Bitte die Aktion über den Assistenten ausführen.";

// The decoder's own failure texts.
inline constexpr const char* kBodyEmpty = "Die Anfrage enthält keine Daten.";
inline constexpr const char* kBodyMalformed = "Die Anfrage ist kein gültiges JSON.";
inline constexpr const char* kBodyWrongType = "Die Anfrage enthält einen Wert vom falschen Typ.";
inline constexpr const char* kBodyUnknownMember = "Die Anfrage enthält ein unbekanntes Feld.";
inline constexpr const char* kBodyTooLarge = "Die Anfrage ist zu groß.";

// One member of a request record: its JSON key and how a value is stored (false: wrong type).
// A null value leaves the field as it is.
struct jsonMember {
    std::string_view key;
    std::function<bool(nlohmann::json&)> store;
};

// The body of /api/folders.
struct folderRequest {
    std::string Path;
};
// The body of /api/challenge: the page's random nonce.
struct challengeRequest {
    std::string Nonce;
};
// The body of /api/forget-host: the NAS whose keys on record go; port 0 means 22.
struct forgetHostRequest {
    std::string Host;
    int Port = 0;
};
// The body of /api/quit: no members at all.
struct quitRequest {};

// POST only; reads at most kDecodeLimit bytes and the first JSON value in them; members whose
// keys the record lacks are refused.
[[nodiscard]] Status decode(const httpRequest& r, std::span<const jsonMember> members);
[[nodiscard]] Status decode(const httpRequest& r, connectionInput& in);
[[nodiscard]] Status decode(const httpRequest& r, selection& sel);
[[nodiscard]] Status decode(const httpRequest& r, folderRequest& req);
[[nodiscard]] Status decode(const httpRequest& r, challengeRequest& req);
[[nodiscard]] Status decode(const httpRequest& r, forgetHostRequest& req);
[[nodiscard]] Status decode(const httpRequest& r, quitRequest& req);

// Content type, status, then the value as JSON and a line feed.
void jsonResponse(httpResponse& w, int status, const nlohmann::ordered_json& value);
// Status 400 with {"error": cleanFailure(failure), "kind": failureKind(failure)}; a message with
// values adds "template" (its catalog key) and "values" (an object of the values by name).
void problem(httpResponse& w, const Error& failure);

// JSON text as the API writes it: invalid UTF-8 replaced, and <, >, &, U+2028 and U+2029
// escaped so that the text is safe inside HTML as well.
std::string apiJson(const nlohmann::ordered_json& value);

}  // namespace qv
