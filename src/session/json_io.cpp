// Strict decoding of request bodies and the JSON answers of the local API.
#include "session/json_io.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <sstream>
#include <vector>

#include "core/html_safe_json.hpp"
#include "core/secret.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "session/failure_kind.hpp"

namespace qv {
namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

const jsonMember* findMember(std::span<const jsonMember> members, std::string_view key) {
    for (const auto& m : members) {
        if (m.key == key)
            return &m;
    }
    for (const auto& m : members) {
        if (equalsIgnoringAsciiCase(m.key, key))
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

// The texts of a body, read apart from its structure. The JSON parser keeps what it reads in
// buffers of its own (the text being read, the last token for an error message, the message
// itself) and frees them without wiping them; the sign-in request carries the NAS password in a
// text. So every string literal is decoded here, each into one buffer reserved whole up front and
// wiped at the end, and the parser reads only the structure, in which each literal is replaced by
// its number ("00000", "00001", ...).
class bodyTexts {
  public:
    bodyTexts() = default;
    bodyTexts(const bodyTexts&) = delete;
    bodyTexts& operator=(const bodyTexts&) = delete;
    ~bodyTexts() {
        for (auto& t : texts_)
            wipe(t);
    }

    // The body with every literal replaced. A literal the parser would refuse becomes one it
    // refuses as well (and nothing after it is kept: the parser stops there at the latest); one
    // cut off by the end of the body stays cut off.
    std::string structure(std::string_view body) {
        texts_.reserve(static_cast<std::size_t>(std::ranges::count(body, '"')) / 2 + 1);
        std::string out;
        out.reserve(body.size() + 16);
        std::size_t i = 0;
        while (i < body.size()) {
            if (body[i] != '"') {
                out += body[i++];
                continue;
            }
            const std::size_t end = literalEnd(body, i + 1);
            std::string& text = texts_.emplace_back();
            text.reserve(end - i);
            const literal read = decodeLiteral(body.substr(i + 1, end - i - 1), text);
            if (read != literal::whole || end == body.size()) {
                wipe(text);
                // Cut off by the end of the body, the parser reaches the end inside a text;
                // refused, it stops at the control character.
                out += read != literal::refused && end == body.size() ? "\"" : "\"\x01\"";
                return out;
            }
            // Of equal width, so that the parser's order of keys is the order in the body.
            char number[32];
            std::snprintf(number, sizeof number, "\"%05zu\"", texts_.size() - 1);
            out += number;
            i = end + 1;
        }
        return out;
    }

    // The text a literal's number stands for.
    std::string* text(std::string_view number) {
        std::size_t n = 0;
        auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
        if (ec != std::errc() || end != number.data() + number.size() || n >= texts_.size())
            return nullptr;
        return &texts_[n];
    }

    // Puts the texts back into the parsed values. Object keys stay numbers: text() gives theirs.
    void restore(nlohmann::json& v) {
        if (v.is_string()) {
            if (auto* t = text(v.get_ref<const std::string&>()))
                v.get_ref<std::string&>().swap(*t);
        } else if (v.is_structured()) {
            for (auto& e : v)
                restore(e);
        }
    }

  private:
    // The index of the closing quote of the literal that starts at `from`, or the body's size.
    static std::size_t literalEnd(std::string_view body, std::size_t from) {
        for (std::size_t i = from; i < body.size(); ++i) {
            if (body[i] == '\\')
                ++i;
            else if (body[i] == '"')
                return i;
        }
        return body.size();
    }

    enum class literal { whole, refused, cutOff };

    // The value of four hex digits at `at`; -1 when one is not a hex digit, -2 when the text
    // ends first.
    static int hex4(std::string_view s, std::size_t at) {
        int v = 0;
        for (std::size_t k = at; k < at + 4; ++k) {
            if (k >= s.size())
                return -2;
            const char c = s[k];
            int d = -1;
            if (c >= '0' && c <= '9')
                d = c - '0';
            else if (c >= 'a' && c <= 'f')
                d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                d = c - 'A' + 10;
            if (d < 0)
                return -1;
            v = v * 16 + d;
        }
        return v;
    }

    // Decodes the inside of a literal as the parser does (escapes, strict UTF-8, no control
    // characters). cutOff: the text ends where more must follow.
    static literal decodeLiteral(std::string_view s, std::string& out) {
        for (std::size_t i = 0; i < s.size();) {
            const auto c = static_cast<unsigned char>(s[i]);
            if (c < 0x20)
                return literal::refused;
            if (c != '\\') {
                const int len = utf8SequenceLength(s, i);
                if (len <= 0)
                    return len < 0 ? literal::cutOff : literal::refused;
                out.append(s.substr(i, static_cast<std::size_t>(len)));
                i += static_cast<std::size_t>(len);
                continue;
            }
            if (i + 1 >= s.size())
                return literal::cutOff;
            static constexpr std::string_view simple = "\"\\/bfnrt", meant = "\"\\/\b\f\n\r\t";
            if (auto k = simple.find(s[i + 1]); k != std::string_view::npos) {
                out += meant[k];
                i += 2;
                continue;
            }
            if (s[i + 1] != 'u')
                return literal::refused;
            const int u = hex4(s, i + 2);
            if (u == -2)
                return literal::cutOff;
            if (u < 0 || (u >= 0xDC00 && u <= 0xDFFF))
                return literal::refused;
            i += 6;
            auto code = static_cast<std::uint32_t>(u);
            if (u >= 0xD800 && u <= 0xDBFF) {
                if (i >= s.size() || (s[i] == '\\' && i + 1 >= s.size()))
                    return literal::cutOff;
                if (s[i] != '\\' || s[i + 1] != 'u')
                    return literal::refused;
                const int low = hex4(s, i + 2);
                if (low == -2)
                    return literal::cutOff;
                if (low < 0xDC00 || low > 0xDFFF)
                    return literal::refused;
                i += 6;
                code =
                    0x10000 + ((code - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
            }
            appendUtf8(out, code);
        }
        return literal::whole;
    }

    std::vector<std::string> texts_;
};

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
    const wipeOnExit prefixGuard(prefix);

    if (std::ranges::all_of(prefix, isSpace))
        return fail(longer ? kBodyTooLarge : kBodyEmpty);

    // Reading from a stream parses the first value only and leaves the rest unread.
    bodyTexts texts;
    const std::string structure = texts.structure(prefix);
    nlohmann::json value;
    {
        std::istringstream in(structure);
        try {
            in >> value;
        } catch (const nlohmann::json::parse_error& e) {
            // A value cut off by the end of the kept bytes is a body that is too large.
            bool atEnd = e.byte >= structure.size();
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

    texts.restore(value);
    if (value.is_null())
        return {};
    if (!value.is_object())
        return fail(kBodyWrongType);
    // By their texts, in the parser's own order; of keys given twice the last one counts.
    std::map<std::string_view, nlohmann::json*> byKey;
    for (auto& [number, v] : value.items()) {
        if (const std::string* key = texts.text(number))
            byKey.insert_or_assign(*key, &v);
    }
    for (auto& [key, member] : byKey) {
        nlohmann::json& v = *member;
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

Status decode(const httpRequest& r, challengeRequest& req) {
    const jsonMember members[] = {
        {"nonce", [&](auto& v) { return storeString(v, req.Nonce); }},
    };
    return decode(r, members);
}

Status decode(const httpRequest& r, forgetHostRequest& req) {
    const jsonMember members[] = {
        {"host", [&](auto& v) { return storeString(v, req.Host); }},
        {"port", [&](auto& v) { return storeInt(v, req.Port); }},
    };
    return decode(r, members);
}

Status decode(const httpRequest& r, quitRequest&) {
    return decode(r, std::span<const jsonMember>{});
}

std::string apiJson(const nlohmann::ordered_json& value) {
    return htmlSafeJson(
        value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void jsonResponse(httpResponse& w, int status, const nlohmann::ordered_json& value) {
    w.set("Content-Type", "application/json; charset=utf-8");
    w.status = status;
    w.body = apiJson(value);
    w.body.push_back('\n');
}

void problem(httpResponse& w, const Error& failure) {
    nlohmann::ordered_json body;
    const sentence said = failureWording(failure);
    body["error"] = said.text();
    body["kind"] = failureKind(failure);
    // A message with values: its catalog key and the values, for the page to translate.
    if (!said.Values.empty()) {
        body["template"] = said.Template;
        body["values"] = toJson(said.Values);
    }
    jsonResponse(w, 400, body);
}

}  // namespace qv
