// A sentence of the catalog with its named values. The catalog key is the template, "{name}"
// standing for a value; the German text the user reads is that template filled. The API sends
// both, so the page translates the template and puts the values in without reading them back
// out of the German text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv {

struct namedValue {
    std::string name;
    std::variant<std::string, std::int64_t> value;

    bool operator==(const namedValue&) const = default;
};

// Every "{name}" that has a value replaced by it; any other text, braces included, stays.
std::string fillTemplate(std::string_view tmpl, std::span<const namedValue> values);

// {"name": value, ...}: numbers as JSON numbers, texts as strings.
nlohmann::ordered_json toJson(std::span<const namedValue> values);

struct sentence {
    std::string Template;
    std::vector<namedValue> Values;

    sentence() = default;
    // A sentence without values: its template is its text. Implicit, so a plain text goes
    // wherever a sentence does.
    sentence(std::string text)
        : Template(std::move(text)) {}              // NOLINT(google-explicit-constructor)
    sentence(const char* text) : Template(text) {}  // NOLINT(google-explicit-constructor)
    sentence(std::string_view tmpl, std::vector<namedValue> values)
        : Template(tmpl), Values(std::move(values)) {}

    // The German text as the user reads it.
    std::string text() const { return fillTemplate(Template, Values); }
    // The value of that name when it is a number.
    std::optional<std::int64_t> number(std::string_view name) const;

    bool operator==(const sentence&) const = default;
    // A sentence is never compared with a text: compare text() or the template.
    bool operator==(const std::string&) const = delete;
    bool operator==(const char*) const = delete;
};

}  // namespace qv
