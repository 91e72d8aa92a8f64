// The seven API routes. mu is held only for short reads and writes, never across NAS traffic;
// the busy flag keeps a connect or an installation from overlapping another one.
#include "session/routes.hpp"

#include <algorithm>

#include "core/secret.hpp"
#include "core/settings.hpp"
#include "core/utf8.hpp"
#include "install/install_plan.hpp"
#include "session/install_task.hpp"
#include "session/json_io.hpp"

namespace qv {
namespace {

char32_t toLower(char32_t c) {
    if (c >= 'A' && c <= 'Z')
        return c + 32;
    if ((c >= 0xC0 && c <= 0xDE && c != 0xD7))
        return c + 32;
    if (c >= 0x100 && c <= 0x137 && c % 2 == 0)
        return c + 1;
    if (c == 0x130)
        return 'i';
    if (c >= 0x139 && c <= 0x148 && c % 2 == 1)
        return c + 1;
    if (c >= 0x14A && c <= 0x177 && c % 2 == 0)
        return c + 1;
    if (c == 0x178)
        return 0xFF;
    if (c >= 0x179 && c <= 0x17E && c % 2 == 1)
        return c + 1;
    if (c >= 0x391 && c <= 0x3AB && c != 0x3A2)
        return c + 32;
    if (c >= 0x400 && c <= 0x40F)
        return c + 80;
    if (c >= 0x410 && c <= 0x42F)
        return c + 32;
    return c;
}

bool isUnicodeSpace(char32_t c) {
    return c == ' ' || (c >= '\t' && c <= '\r') || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Removes white space (as Unicode defines it) from both ends.
std::string trimSpace(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t len = 1;
        if (!isUnicodeSpace(decodeUtf8(s, begin, len)))
            break;
        begin += len;
    }
    std::size_t end = begin;
    for (std::size_t i = begin; i < s.size();) {
        std::size_t len = 1;
        char32_t c = decodeUtf8(s, i, len);
        i += len;
        if (!isUnicodeSpace(c))
            end = i;
    }
    return std::string(s.substr(begin, end - begin));
}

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

// Clears busy when the connect request ends, whatever the outcome.
struct busyRelease {
    app& a;
    ~busyRelease() {
        std::lock_guard lock(a.mu);
        a.busy = false;
    }
};

}  // namespace

std::string lowerForSort(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len = 1;
        char32_t c = decodeUtf8(s, i, len);
        if (c == notACharacter) {
            out += s[i];
        } else {
            appendUtf8(out, toLower(c));
        }
        i += len;
    }
    return out;
}

void metaRoute(app& a, const httpRequest&, httpResponse& w) {
    nlohmann::ordered_json body;
    body["version"] = settings::version;
    body["platform"] = settings::defaultPlatformSwitch;
    body["prebuilt"] = a.images != nullptr || settings::switchOn(settings::prebuiltImageSwitch);
    body["downloadImage"] = settings::switchOn(settings::imageDownloadSwitch);
    jsonResponse(w, 200, body);
}

void statusRoute(app& a, const httpRequest&, httpResponse& w) {
    progress copy;
    {
        std::lock_guard lock(a.mu);
        copy = a.state;
    }
    jsonResponse(w, 200, toJson(copy));
}

void connectRoute(app& a, const httpRequest& r, httpResponse& w, const Context& ctx) {
    if (a.imageError)
        return problem(w, *a.imageError);
    connectionInput in;
    if (auto st = decode(r, in); !st)
        return problem(w, st.error());
    if (in.Port == 0)
        in.Port = 22;
    in.Host = trimSpace(in.Host);
    in.User = trimSpace(in.User);

    RemotePtr previous;
    {
        std::lock_guard lock(a.mu);
        if (a.busy)
            return problem(w, Error("Ein Vorgang läuft bereits."));
        a.busy = true;
        previous = std::move(a.nas);
        a.nas = nullptr;
        a.state = progress{};
    }
    busyRelease release{a};
    // A new connect always ends the previous connection, also when the sign-in then fails.
    if (previous)
        (void)previous->Close();
    previous = nullptr;

    auto dialed = a.dial(ctx, in, a.knownFile);
    if (!dialed) {
        if (const TrustDetail* t = dialed.error().trust()) {
            nlohmann::ordered_json body;
            body["fingerprint"] = t->fingerprint;
            body["changed"] = t->changed;
            body["error"] = "NAS-Identität muss bestätigt werden";
            return jsonResponse(w, 409, body);
        }
        return problem(w, dialed.error());
    }
    RemotePtr nas = std::move(*dialed);

    auto docker = a.discover(ctx, *nas);
    if (!docker) {
        (void)nas->Close();
        return problem(w, docker.error());
    }
    auto shares = a.listFolders(ctx, *nas, in.Platform, "");
    if (!shares) {
        (void)nas->Close();
        return problem(w, shares.error());
    }

    in.Password.clear();
    in.Fingerprint.clear();
    {
        std::lock_guard lock(a.mu);
        a.nas = std::move(nas);
        a.input = std::move(in);
        a.docker = std::move(*docker);
        a.state = progress{};
    }
    nlohmann::ordered_json body;
    body["connected"] = true;
    body["folders"] = foldersJson(*shares);
    jsonResponse(w, 200, body);
}

void foldersRoute(app& a, const httpRequest& r, httpResponse& w, const Context& ctx) {
    folderRequest req;
    if (auto st = decode(r, req); !st)
        return problem(w, st.error());
    RemotePtr nas;
    std::string platform;
    bool busy = false;
    {
        std::lock_guard lock(a.mu);
        nas = a.nas;
        platform = a.input.Platform;
        busy = a.busy;
    }
    if (!nas || busy) {
        return problem(w, Error("Bitte zuerst verbinden und den laufenden Vorgang abwarten."));
    }
    auto list = a.listFolders(ctx, *nas, platform, req.Path);
    if (!list)
        return problem(w, list.error());
    std::vector<std::pair<std::string, folder>> keyed;
    keyed.reserve(list->size());
    for (auto& f : *list)
        keyed.emplace_back(lowerForSort(f.name), std::move(f));
    std::ranges::sort(keyed, {}, &std::pair<std::string, folder>::first);
    std::vector<folder> sorted;
    sorted.reserve(keyed.size());
    for (auto& [key, f] : keyed)
        sorted.push_back(std::move(f));

    nlohmann::ordered_json body;
    body["folders"] = foldersJson(sorted);
    jsonResponse(w, 200, body);
}

void installRoute(app& a, const httpRequest& r, httpResponse& w) {
    selection sel;
    if (auto st = decode(r, sel); !st)
        return problem(w, st.error());

    RemotePtr nas;
    std::optional<installPlan> plan;
    {
        std::unique_lock lock(a.mu);
        if (!a.nas || a.busy) {
            lock.unlock();
            return problem(
                w, Error("Bitte zuerst verbinden. Ein laufender Vorgang muss beendet sein."));
        }
        auto made = installPlan::make(std::move(sel), {.platform = a.input.Platform,
                                                       .host = a.input.Host,
                                                       .docker = a.docker,
                                                       .images = a.images,
                                                       .token = randomSecret()});
        if (!made) {
            lock.unlock();
            return problem(w, made.error());
        }
        plan.emplace(std::move(*made));
        a.busy = true;
        nas = a.nas;
        a.state = runningState("Prüfen", "Die Installation beginnt.");
    }
    startInstallation(a, std::move(nas), std::move(*plan));
    nlohmann::ordered_json body;
    body["started"] = true;
    jsonResponse(w, 202, body);
}

void challengeRoute(app& a, const httpRequest& r, httpResponse& w) {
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
    body["proof"] = hmacSha256Hex(a.token.view(), req.Nonce);
    jsonResponse(w, 200, body);
}

void quitRoute(app& a, const httpRequest& r, httpResponse& w) {
    quitRequest req;
    if (auto st = decode(r, req); !st)
        return problem(w, st.error());
    RemotePtr nas;
    bool busy = false;
    {
        std::lock_guard lock(a.mu);
        nas = a.nas;
        busy = a.busy;
    }
    if (busy) {
        return problem(w, Error("Die Installation läuft. Bitte den Assistenten geöffnet lassen."));
    }
    if (nas)
        (void)nas->Close();
    nlohmann::ordered_json body;
    body["closed"] = true;
    jsonResponse(w, 200, body);
    // The shutdown waits for this answer to be on its way.
    w.afterWrite = [&a] { a.tasks.spawn([&a] { a.shutdown(); }); };
}

void discoverRoute(app& a, const httpRequest&, httpResponse& w, const Context& ctx) {
    auto units = a.search.join(ctx, a.tasks, a.ending, a.findUnits);
    if (!units) {
        return problem(w, Error("Die Suche im Netzwerk ist fehlgeschlagen."));
    }
    auto list = nlohmann::ordered_json::array();
    for (const nasUnit& u : *units) {
        nlohmann::ordered_json item;
        item["name"] = u.name;
        item["platform"] = u.platform;
        item["model"] = u.model;
        auto addresses = nlohmann::ordered_json::array();
        for (const netAddress& address : u.addresses)
            addresses.push_back(address.text());
        item["addresses"] = std::move(addresses);
        item["host"] = u.host;
        item["ssh"] = u.ssh ? nlohmann::ordered_json(*u.ssh) : nlohmann::ordered_json(nullptr);
        list.push_back(std::move(item));
    }
    nlohmann::ordered_json body;
    body["units"] = std::move(list);
    jsonResponse(w, 200, body);
}

}  // namespace qv
