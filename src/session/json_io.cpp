// Strict decoding of request bodies and the JSON answers of the local API.
#include "session/json_io.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <sstream>

#include "core/secret.hpp"
#include "install/clean_failure.hpp"

namespace qv {
namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool sameKeyIgnoringCase(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

const jsonMember* findMember(std::span<const jsonMember> members, std::string_view key) {
    for (const auto& m : members) {
        if (m.key == key)
            return &m;
    }
    for (const auto& m : members) {
        if (sameKeyIgnoringCase(m.key, key))
            return &m;
    }
    return nullptr;
}

// Whole numbers that fit 64 bits; for a narrower field they are clamped, so that the range
// checks after decoding still refuse them.
template <class Int>
bool storeInt(nlohmann::json& v, Int& out) {
    std::int64_t n = 0;
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX))
            return false;
        n = static_cast<std::int64_t>(u);
    } else if (v.is_number_integer()) {
        n = v.get<std::int64_t>();
    } else {
        return false;
    }
    out = static_cast<Int>(std::clamp<std::int64_t>(n, std::numeric_limits<Int>::min(),
                                                    std::numeric_limits<Int>::max()));
    return true;
}

bool storeString(nlohmann::json& v, std::string& out) {
    if (!v.is_string())
        return false;
    out = v.get<std::string>();
    return true;
}

bool storeSecret(nlohmann::json& v, Secret& out) {
    if (!v.is_string())
        return false;
    auto& text = v.get_ref<std::string&>();
    out = Secret(text);
    wipe(text);
    return true;
}

bool storeBool(nlohmann::json& v, bool& out) {
    if (!v.is_boolean())
        return false;
    out = v.get<bool>();
    return true;
}

bool storeList(nlohmann::json& v, std::vector<std::string>& out) {
    if (!v.is_array())
        return false;
    std::vector<std::string> list;
    for (auto& e : v) {
        if (e.is_null()) {
            list.emplace_back();
        } else if (e.is_string()) {
            list.push_back(e.get<std::string>());
        } else {
            return false;
        }
    }
    out = std::move(list);
    return true;
}

// Overwrites every text in a parsed value (the sign-in request carries the password).
void wipeStrings(nlohmann::json& v) {
    if (v.is_string()) {
        wipe(v.get_ref<std::string&>());
    } else if (v.is_structured()) {
        for (auto& e : v)
            wipeStrings(e);
    }
}

}  // namespace

Status decode(const httpRequest& r, std::span<const jsonMember> members) {
    if (r.method != "POST")
        return fail(kUsePageMessage);
    const bool longer = r.bodyOverflow || r.body.size() > kDecodeLimit;
    std::string prefix = r.body.substr(0, kDecodeLimit);
    struct wipeOnExit {
        std::string& s;
        ~wipeOnExit() { wipe(s); }
    } prefixGuard{prefix};

    if (std::ranges::all_of(prefix, isSpace))
        return fail(longer ? kBodyTooLarge : kBodyEmpty);

    // Reading from a stream parses the first value only and leaves the rest unread.
    nlohmann::json value;
    {
        std::istringstream in(prefix);
        try {
            in >> value;
        } catch (const nlohmann::json::parse_error& e) {
            // A value cut off by the end of the kept bytes is a body that is too large.
            bool atEnd = e.byte >= prefix.size();
            std::string rest = std::move(in).str();
            wipe(rest);
            return fail(atEnd && longer ? kBodyTooLarge : kBodyMalformed);
        } catch (const nlohmann::json::exception&) {
            return fail(kBodyMalformed);
        }
        std::string rest = std::move(in).str();
        wipe(rest);
    }
    struct wipeValue {
        nlohmann::json& v;
        ~wipeValue() { wipeStrings(v); }
    } valueGuard{value};

    if (value.is_null())
        return {};
    if (!value.is_object())
        return fail(kBodyWrongType);
    for (auto& [key, v] : value.items()) {
        const jsonMember* m = findMember(members, key);
        if (!m)
            return fail(kBodyUnknownMember);
        if (v.is_null())
            continue;
        if (!m->store(v))
            return fail(kBodyWrongType);
    }
    return {};
}

Status decode(const httpRequest& r, connectionInput& in) {
    const jsonMember members[] = {
        {"mode", [&](auto& v) { return storeString(v, in.Mode); }},
        {"helperPort", [&](auto& v) { return storeInt(v, in.HelperPort); }},
        {"helperToken", [&](auto& v) { return storeString(v, in.HelperToken); }},
        {"platform", [&](auto& v) { return storeString(v, in.Platform); }},
        {"host", [&](auto& v) { return storeString(v, in.Host); }},
        {"port", [&](auto& v) { return storeInt(v, in.Port); }},
        {"user", [&](auto& v) { return storeString(v, in.User); }},
        {"password", [&](auto& v) { return storeSecret(v, in.Password); }},
        {"fingerprint", [&](auto& v) { return storeString(v, in.Fingerprint); }},
    };
    return decode(r, members);
}

Status decode(const httpRequest& r, selection& sel) {
    const jsonMember members[] = {
        {"movies", [&](auto& v) { return storeString(v, sel.Movies); }},
        {"series", [&](auto& v) { return storeString(v, sel.Series); }},
        {"port", [&](auto& v) { return storeInt(v, sel.Port); }},
        {"automatic", [&](auto& v) { return storeBool(v, sel.Automatic); }},
        {"movieFolders", [&](auto& v) { return storeList(v, sel.MovieFolders); }},
        {"seriesFolders", [&](auto& v) { return storeList(v, sel.SeriesFolders); }},
    };
    return decode(r, members);
}

Status decode(const httpRequest& r, folderRequest& req) {
    const jsonMember members[] = {
        {"path", [&](auto& v) { return storeString(v, req.Path); }},
    };
    return decode(r, members);
}

Status decode(const httpRequest& r, quitRequest&) {
    return decode(r, std::span<const jsonMember>{});
}

std::string apiJson(const nlohmann::ordered_json& value) {
    std::string raw = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    std::string out;
    out.reserve(raw.size() + 16);
    for (std::size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '<') {
            out += "\\u003c";
        } else if (c == '>') {
            out += "\\u003e";
        } else if (c == '&') {
            out += "\\u0026";
        } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
                   (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
            out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

void jsonResponse(httpResponse& w, int status, const nlohmann::ordered_json& value) {
    w.set("Content-Type", "application/json; charset=utf-8");
    w.status = status;
    w.body = apiJson(value);
    w.body.push_back('\n');
}

void problem(httpResponse& w, const Error& failure) {
    nlohmann::ordered_json body;
    body["error"] = cleanFailure(failure);
    jsonResponse(w, 400, body);
}

}  // namespace qv
