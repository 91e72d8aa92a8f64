// Filling a catalog template with its named values.
#include "core/sentence.hpp"

#include <algorithm>

namespace qv {
namespace {

// Fills templates and hands out named values as text, number or JSON. A value holds either a
// 64-bit number or a string, so valueText and toJson test for the number and otherwise take the
// string. When a name occurs twice, the lookups use the first entry, while in toJson the last one
// overwrites.
std::string valueText(const namedValue& v) {
    if (const auto* n = std::get_if<std::int64_t>(&v.value))
        return std::to_string(*n);
    return std::get<std::string>(v.value);
}

}  // namespace

std::string fillTemplate(std::string_view tmpl, std::span<const namedValue> values) {
    std::string out;
    out.reserve(tmpl.size());
    std::size_t at = 0;
    while (at < tmpl.size()) {
        const std::size_t open = tmpl.find('{', at);
        const std::size_t close =
            open == std::string_view::npos ? std::string_view::npos : tmpl.find('}', open + 1);
        // Without a closing brace nothing further can be a placeholder, so the rest is copied.
        if (close == std::string_view::npos) {
            out += tmpl.substr(at);
            break;
        }
        const std::string_view name = tmpl.substr(open + 1, close - open - 1);
        const auto found = std::ranges::find(values, name, &namedValue::name);
        if (found == values.end()) {
            // Not a name of ours: kept, and the search goes on right after its brace.
            out += tmpl.substr(at, open + 1 - at);
            // In "{a{n}" the name "a{n" is unknown; going on after the first brace still finds
            // "{n}", so n = 3 gives "{a3".
            at = open + 1;
            continue;
        }
        out += tmpl.substr(at, open - at);
        // The inserted text is not searched again, so braces inside a value stay as they are.
        out += valueText(*found);
        at = close + 1;
    }
    return out;
}

std::optional<std::int64_t> sentence::number(std::string_view name) const {
    const auto found = std::ranges::find(Values, name, &namedValue::name);
    if (found == Values.end() || !std::holds_alternative<std::int64_t>(found->value))
        return std::nullopt;
    return std::get<std::int64_t>(found->value);
}

nlohmann::ordered_json toJson(std::span<const namedValue> values) {
    // Starting as an object makes an empty list {} instead of null.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    for (const auto& v : values) {
        if (const auto* n = std::get_if<std::int64_t>(&v.value))
            j[v.name] = *n;
        else
            j[v.name] = std::get<std::string>(v.value);
    }
    return j;
}

}  // namespace qv
