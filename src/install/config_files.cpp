// Exact texts of the generated configuration files. JSON is written by hand so that the escaping
// and layout stay byte-stable whatever JSON library is around.
#include "install/config_files.hpp"

#include "core/html_safe_json.hpp"
#include "core/utf8.hpp"

namespace qv {

namespace {

// Writes the compose file, the environment file and the connection file as text from the plan and
// the findings. Strings pass through appendPlainJsonString and then htmlSafeJson; composeQuote
// adds the YAML escapes and the doubled dollar signs that Compose needs. seriesRoots yields a JSON
// list that both the compose and the environment file carry, so the helper gets the same roots
// from either. The port 9487 and the /media and /data paths are repeated in both files and have to
// change together.
void appendEscape(std::string& out, char32_t cp) {
    static constexpr char hex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
        out += hex[(cp >> shift) & 0xF];
}

// Characters that YAML loaders refuse or read as a line break inside a quoted scalar (DEL, the
// C1 controls with U+0085, the byte order mark and the two non-characters at the top of the
// plane); in the compose file they are written as escapes.
bool yamlUnsafe(char32_t cp) {
    return cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF;
}

// The JSON literal before the HTML-safe escapes.
void appendPlainJsonString(std::string& out, std::string_view value, bool forYaml) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (std::size_t i = 0; i < value.size();) {
        const unsigned char c = static_cast<unsigned char>(value[i]);
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                default:
                    if (forYaml && yamlUnsafe(c)) {
                        appendEscape(out, c);
                    } else if (c < 0x20) {
                        out += "\\u00";
                        out += hex[c >> 4];
                        out += hex[c & 0xF];
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        std::size_t n = 0;
        const char32_t cp = decodeUtf8(value, i, n);
        if (cp == notACharacter) {
            out += "\\ufffd";
            ++i;
        } else if (forYaml && yamlUnsafe(cp)) {
            appendEscape(out, cp);
            i += n;
        } else {
            out.append(value.substr(i, n));
            i += n;
        }
    }
    out += '"';
}

void appendJsonString(std::string& out, std::string_view value, bool forYaml = false) {
    // The literal is built apart so that htmlSafeJson sees just this string and not the text
    // already in out.
    std::string literal;
    appendPlainJsonString(literal, value, forYaml);
    out += htmlSafeJson(literal);
}

std::string joinLines(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) {
        out += line;
        out += '\n';
    }
    return out;
}

}  // namespace

std::string jsonString(std::string_view value) {
    std::string out;
    appendJsonString(out, value);
    return out;
}

// A JSON string also serves as a double-quoted YAML scalar. Compose replaces $NAME even inside
// quotes and reads $$ as a plain dollar sign, so a$b is written as "a$$b".
std::string composeQuote(std::string_view value) {
    std::string quoted;
    appendJsonString(quoted, value, true);
    std::string out;
    for (char c : quoted) {
        out += c;
        if (c == '$')
            out += '$';
    }
    return out;
}

// A compact JSON array of the series mounts, relative to the media root: "/media/Serien/A" is
// listed as "Serien/A". Without series mounts it is "[]".
std::string seriesRoots(const installPlan& plan) {
    std::string out = "[";
    bool first = true;
    for (const mediaMount& m : plan.mounts()) {
        if (!m.series)
            continue;
        std::string_view path = m.container;
        if (path.size() >= 7 && path.starts_with("/media/"))
            path.remove_prefix(7);
        if (!first)
            out += ',';
        first = false;
        appendJsonString(out, path);
    }
    out += ']';
    return out;
}

std::string composeFile(const installPlan& plan, const surveyFindings& found) {
    const pairing& record = plan.record();
    const normalisedSelection& n = plan.chosen();
    // installedComposeFile later searches this text for the build line and the image tag, so their
    // spelling and indentation are relied on there. The list ends inside "volumes:" on purpose, as
    // the media mounts are appended to it.
    std::vector<std::string> lines = {
        "services:",
        "  quorvia-helper:",
        "    build: .",
        "    image: " + std::string(kBuildImageTag),
        "    container_name: quorvia-helper",
        "    restart: unless-stopped",
        "    init: true",
        "    cpus: \"2.0\"",
        "    mem_limit: 2g",
        "    cap_drop: [ALL]",
        "    security_opt: [no-new-privileges:true]",
        "    ports:",
        "      - " + composeQuote(std::to_string(n.port()) + ":9487"),
        "    environment:",
        "      QV_TOKEN: " + composeQuote(record.Token),
        "      QV_PORT: \"9487\"",
        "      QV_MEDIA_ROOT: /media",
        "      QV_DATA_ROOT: /data",
        "      QV_SERIES_ROOTS: " + composeQuote(seriesRoots(plan)),
        "      QV_CATALOG_ENABLED: " + composeQuote(n.automatic() ? "true" : "false"),
        "      QV_HWACCEL: none",
        "    volumes:",
        "      - " + composeQuote(found.installRoot + "/data:/data"),
    };
    // Media folders are mounted read-only, so the container cannot change them. These lines must
    // come before "devices:", or they would fall under that key.
    for (const mediaMount& m : plan.mounts())
        lines.push_back("      - " + composeQuote(m.folder + ":" + m.container + ":ro"));
    if (found.renderDevice == kRenderDevice) {
        lines.push_back("    devices:");
        lines.push_back("      - /dev/dri/renderD128:/dev/dri/renderD128:rwm");
    }
    return joinLines(lines);
}

// Values stand here without quotes and without doubled dollar signs, unlike in the compose file.
// Line breaks in folder names are already escaped by seriesRoots, so its entry stays on one line.
std::string helperEnvFile(const installPlan& plan) {
    const pairing& record = plan.record();
    const normalisedSelection& n = plan.chosen();
    return joinLines({
        "QV_TOKEN=" + record.Token,
        "QV_PORT=9487",
        "QV_MEDIA_ROOT=/media",
        "QV_DATA_ROOT=/data",
        "QV_SERIES_ROOTS=" + seriesRoots(plan),
        std::string("QV_CATALOG_ENABLED=") + (n.automatic() ? "true" : "false"),
        "QV_CATALOG_START_DELAY_SECONDS=60",
        "QV_HWACCEL=none",
    });
}

std::string connectionFile(const pairing& record) {
    std::string out = "{\n";
    // The value must already be JSON, a number or a finished literal, and the key goes in
    // unescaped. The caller says which member is last, because JSON allows no trailing comma.
    auto member = [&](std::string_view key, const std::string& value, bool last = false) {
        out += "  \"";
        out += key;
        out += "\": ";
        out += value;
        out += last ? "\n" : ",\n";
    };
    auto list = [](const std::vector<std::string>& items) {
        std::string text = "[\n";
        for (std::size_t i = 0; i < items.size(); ++i) {
            text += "    " + jsonString(items[i]);
            text += i + 1 < items.size() ? ",\n" : "\n";
        }
        return text + "  ]";
    };
    const bool movies = !record.MovieFolders.empty();
    const bool series = !record.SeriesFolders.empty();
    member("schema", std::to_string(record.Schema));
    member("platform", jsonString(record.Platform));
    member("host", jsonString(record.Host));
    member("port", std::to_string(record.Port));
    member("token", jsonString(record.Token));
    member("project", jsonString(record.Project));
    member("movies", jsonString(record.Movies));
    // The folder lists are left out when empty, so the last member varies: "series" without any
    // list, "movieFolders" with movies alone, "seriesFolders" whenever there are series folders.
    member("series", jsonString(record.Series), !movies && !series);
    if (movies)
        member("movieFolders", list(record.MovieFolders), !series);
    if (series)
        member("seriesFolders", list(record.SeriesFolders), true);
    out += "}\n";
    return out;
}

}  // namespace qv
