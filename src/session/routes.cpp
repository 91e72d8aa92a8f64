// The API routes: decode the request, call the session, encode the outcome.
#include "session/routes.hpp"

#include <algorithm>

#include "core/secret.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "session/failure_kind.hpp"
#include "session/json_io.hpp"

namespace qv {
namespace {

// The old key stands in a line that names other devices too (a pattern); it stays.
constexpr std::string_view kKeyInSharedLineText =
    "Der alte Schlüssel steht in einer Zeile, die auch für andere Geräte gilt, und wurde nicht "
    "entfernt. Bitte die Datei known_hosts im Ordner „Quorvia Helper“ von Hand bearbeiten.";

// Answers the JSON API by passing each request to the session and encoding what comes back. Routes
// that take input stop at the first failing decode or session call and hand that error to problem;
// connectRoute checks for an image error even before it decodes. Success bodies are ordered_json
// objects, which keep their keys in the order they are set here. connectRoute and foldersRoute
// share this helper, and an empty folder list becomes an empty array, not null.
nlohmann::ordered_json foldersJson(const std::vector<folder>& list) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& f : list) {
        nlohmann::ordered_json item;
        item["path"] = f.path;
        item["name"] = f.name;
        out.push_back(std::move(item));
    }
    return out;
}

}  // namespace

void metaRoute(session& s, const httpRequest&, httpResponse& w) {
    nlohmann::ordered_json body;
    body["version"] = settings::version;
    body["platform"] = settings::defaultPlatformSwitch;
    // A non-null images pointer is enough by itself; the switch is read only when there is none.
    body["prebuilt"] = s.images != nullptr || settings::switchOn(settings::prebuiltImageSwitch);
    body["downloadImage"] = settings::switchOn(settings::imageDownloadSwitch);
    jsonResponse(w, 200, body);
}

void statusRoute(session& s, const httpRequest&, httpResponse& w) {
    auto body = toJson(s.status());
    // While the folders are chosen: how far the image fetched in the background has come, with
    // the template and values of a line with figures.
    if (const sentence fetch = s.imageDetail(); !fetch.Template.empty()) {
        body["imageDownload"] = fetch.text();
        if (!fetch.Values.empty()) {
            body["imageDownloadTemplate"] = fetch.Template;
            body["imageDownloadValues"] = toJson(fetch.Values);
        }
    }
    jsonResponse(w, 200, body);
}

void connectRoute(session& s, const httpRequest& r, httpResponse& w, const Context& ctx) {
    // Without its images the assistant cannot install; the page learns it before anything else.
    if (s.imageError)
        return problem(w, *s.imageError);
    connectionInput in;
    if (auto st = decode(r, in); !st)
        return problem(w, st.error());
    if (in.Port == 0)
        in.Port = 22;
    in.Host = trimUnicodeSpace(in.Host);
    in.User = trimUnicodeSpace(in.User);

    auto shares = s.connect(ctx, std::move(in));
    if (!shares) {
        if (const TrustDetail* t = shares.error().trust()) {
            nlohmann::ordered_json body;
            body["fingerprint"] = t->fingerprint;
            body["changed"] = t->changed;
            body["error"] = kHostKeyTrustMessage;
            body["kind"] = failureKind(shares.error());
            // The keys on record beside the offered one, so the user can compare both.
            if (t->changed)
                body["known"] = t->recorded;
            return jsonResponse(w, 409, body);
        }
        return problem(w, shares.error());
    }
    nlohmann::ordered_json body;
    body["connected"] = true;
    body["folders"] = foldersJson(*shares);
    // The page shows the background download's progress only where there is one.
    if (s.downloads)
        body["imageFetch"] = true;
    jsonResponse(w, 200, body);
}

void foldersRoute(session& s, const httpRequest& r, httpResponse& w, const Context& ctx) {
    folderRequest req;
    if (auto st = decode(r, req); !st)
        return problem(w, st.error());
    auto list = s.folders(ctx, req.Path);
    if (!list)
        return problem(w, list.error());
    std::vector<std::pair<std::string, folder>> keyed;
    keyed.reserve(list->size());
    // Each key is computed once here instead of in every comparison. It is ready before the folder
    // is moved, since std::move only casts and the move happens inside emplace_back.
    for (auto& f : *list)
        keyed.emplace_back(lowerUnicode(f.name), std::move(f));
    // Compares the lowered names only. The sort is not stable, so folders with equal keys may come
    // out in either order.
    std::ranges::sort(keyed, {}, &std::pair<std::string, folder>::first);
    std::vector<folder> sorted;
    sorted.reserve(keyed.size());
    for (auto& [key, f] : keyed)
        sorted.push_back(std::move(f));

    nlohmann::ordered_json body;
    body["folders"] = foldersJson(sorted);
    jsonResponse(w, 200, body);
}

void installRoute(session& s, const httpRequest& r, httpResponse& w) {
    selection sel;
    if (auto st = decode(r, sel); !st)
        return problem(w, st.error());
    // Returns once the installation has been started, hence the 202 below. An error here is a
    // refusal before the start; later progress is read through statusRoute.
    if (auto st = s.install(std::move(sel)); !st)
        return problem(w, st.error());
    nlohmann::ordered_json body;
    body["started"] = true;
    jsonResponse(w, 202, body);
}

void challengeRoute(session& s, const httpRequest& r, httpResponse& w) {
    challengeRequest req;
    if (auto st = decode(r, req); !st)
        return problem(w, st.error());
    // Exactly 32 random bytes in lowercase hex: nothing else is ever signed with the token,
    // so no answer can stand in for the bearer value or any other use of it.
    const bool nonceOk = req.Nonce.size() == 64 && std::ranges::all_of(req.Nonce, [](char c) {
                             return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                         });
    if (!nonceOk)
        return problem(w, Error(kBodyWrongType));
    nlohmann::ordered_json body;
    // The HMAC covers the 64 hex characters as received, not the 32 bytes they encode, so the page
    // must compute its side over the same text.
    body["proof"] = hmacSha256Hex(s.token.view(), req.Nonce);
    jsonResponse(w, 200, body);
}

void forgetHostRoute(session& s, const httpRequest& r, httpResponse& w, const Context& ctx) {
    forgetHostRequest req;
    if (auto st = decode(r, req); !st)
        return problem(w, st.error());
    if (req.Port == 0)
        req.Port = 22;
    req.Host = trimUnicodeSpace(req.Host);
    // The address is only compared with the file's names; still it must be one a sign-in takes.
    const bool plainHost =
        !req.Host.empty() && req.Host.size() <= 253 && std::ranges::all_of(req.Host, [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '.' || c == '-';
        });
    if (!plainHost || req.Port < 1 || req.Port > 65535)
        return problem(w, Error("Bitte NAS-Adresse, Benutzer und Passwort prüfen."));
    auto done = s.forgetHost(ctx, req.Host, req.Port);
    if (!done)
        return problem(w, done.error());
    if (done->removed == 0 && done->kept > 0)
        return problem(w, Error(std::string(kKeyInSharedLineText)));
    nlohmann::ordered_json body;
    body["forgotten"] = done->removed;
    jsonResponse(w, 200, body);
}

void quitRoute(session& s, const httpRequest& r, httpResponse& w) {
    quitRequest req;
    if (auto st = decode(r, req); !st)
        return problem(w, st.error());
    // Refused while the session is busy; the early return then leaves afterWrite unset and no
    // shutdown follows.
    if (auto st = s.quit(); !st)
        return problem(w, st.error());
    nlohmann::ordered_json body;
    body["closed"] = true;
    jsonResponse(w, 200, body);
    // The shutdown waits for this answer to be on its way.
    w.afterWrite = [&s] { s.shutdownSoon(); };
}

void unitSearchRoute(session& s, const httpRequest&, httpResponse& w, const Context& ctx) {
    auto units = s.searchUnits(ctx);
    if (!units) {
        return problem(w, Error("Die Suche im Netzwerk ist fehlgeschlagen."));
    }
    auto list = nlohmann::ordered_json::array();
    for (const nasUnit& u : units->listed) {
        nlohmann::ordered_json item;
        item["name"] = u.name;
        item["platform"] = u.platform ? platformName(*u.platform) : std::string_view();
        item["model"] = u.model;
        auto addresses = nlohmann::ordered_json::array();
        for (const netAddress& address : u.addresses)
            addresses.push_back(address.text());
        item["addresses"] = std::move(addresses);
        item["host"] = u.host;
        item["ssh"] = u.ssh ? nlohmann::ordered_json(*u.ssh) : nlohmann::ordered_json(nullptr);
        item["known"] = u.known;
        list.push_back(std::move(item));
    }
    nlohmann::ordered_json body;
    body["units"] = std::move(list);
    // Only when the list could not take every unit: the page then says that more were found.
    if (units->found > units->listed.size())
        body["found"] = units->found;
    jsonResponse(w, 200, body);
}

}  // namespace qv
