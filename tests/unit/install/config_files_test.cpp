// The generated configuration files, compared byte for byte, and the JSON string rules.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/utf8.hpp"
#include "install/archive.hpp"
#include "install/config_files.hpp"
#include "support/plan.hpp"
#include "tar_util.hpp"

namespace {

// A fixed token, so that the expected files can be written out byte for byte.
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The port is always 9487 here; a test that needs another one changes the selection before it
// makes the plan.
qv::selection choose(std::vector<std::string> movies, std::vector<std::string> series,
                     bool automatic) {
    qv::selection s;
    s.Port = 9487;
    s.Automatic = automatic;
    s.MovieFolders = std::move(movies);
    s.SeriesFolders = std::move(series);
    return s;
}

// The plan for the selection on a NAS of the platform, its install root in the first chosen
// folder's volume.
qv::installPlan plan(const std::string& platform, qv::selection s) {
    // No host is given, so the "nas.local" in the expected connection files is the one makePlan
    // fills in.
    return makePlan(std::move(s), {.platform = platform, .token = kToken});
}

// Files as the archive carries them (name -> text), with the three generated entries last.
std::vector<tartest::ReadEntry> generated(const qv::installPlan& p, const qv::surveyFindings& found,
                                          const qv::imageRecord* image) {
    const std::string payload = tartest::payload({{"Dockerfile", "FROM scratch\n"}});
    auto archive = qv::archiveWithConfiguration(payload, p, found, image);
    EXPECT_TRUE(archive.has_value());
    if (!archive)
        return {};
    auto entries = tartest::readTar(tartest::gunzip(*archive));
    EXPECT_EQ(entries.size(), 4u);
    if (entries.size() != 4)
        return {};
    // Skips the Dockerfile, the single payload entry in front of the generated files.
    return {entries.begin() + 1, entries.end()};
}

// The dollar sign is special to Compose, while the ampersand and angle brackets are what the
// HTML-safe JSON strings escape.
const std::string kDollarFolder = "/volume1/Filme $&<Kino>";

}  // namespace

// One folder name takes three forms: the compose file doubles its dollar sign and escapes &, < and
// >, the connection file escapes the same three but keeps the single dollar, and helper.env names
// no folders except the series roots.
TEST(ConfigFiles, DollarAmpersandAndNestedSeriesRoot) {
    const qv::installPlan p =
        plan("ugreen", choose({kDollarFolder}, {"/volume1/Kinder/Serien"}, true));
    EXPECT_EQ(p.record().Project, "/volume1/docker/quorvia-helper");
    // The mount target is the folder path with the volume replaced by /media, so
    // /volume1/Kinder/Serien becomes /media/Kinder/Serien, and its series root is the part after
    // /media/. The list of series roots is JSON inside a quoted YAML string, hence the escaped
    // inner quotes.
    EXPECT_EQ(qv::composeFile(p, foundFor(p)),
              "services:\n"
              "  quorvia-helper:\n"
              "    build: .\n"
              "    image: quorvia-helper:0.8.8-installer2\n"
              "    container_name: quorvia-helper\n"
              "    restart: unless-stopped\n"
              "    init: true\n"
              "    cpus: \"2.0\"\n"
              "    mem_limit: 2g\n"
              "    cap_drop: [ALL]\n"
              "    security_opt: [no-new-privileges:true]\n"
              "    ports:\n"
              "      - \"9487:9487\"\n"
              "    environment:\n"
              "      QV_TOKEN: \"" +
                  kToken +
                  "\"\n"
                  "      QV_PORT: \"9487\"\n"
                  "      QV_MEDIA_ROOT: /media\n"
                  "      QV_DATA_ROOT: /data\n"
                  "      QV_SERIES_ROOTS: \"[\\\"Kinder/Serien\\\"]\"\n"
                  "      QV_CATALOG_ENABLED: \"true\"\n"
                  "      QV_HWACCEL: none\n"
                  "    volumes:\n"
                  "      - \"/volume1/docker/quorvia-helper/data:/data\"\n"
                  "      - \"/volume1/Filme $$\\u0026\\u003cKino\\u003e:/media/Filme "
                  "$$\\u0026\\u003cKino\\u003e:ro\"\n"
                  "      - \"/volume1/Kinder/Serien:/media/Kinder/Serien:ro\"\n");
    // Here the series roots are bare JSON without outer quotes. The start delay appears in this
    // file and not in the compose file.
    EXPECT_EQ(qv::helperEnvFile(p), "QV_TOKEN=" + kToken +
                                        "\n"
                                        "QV_PORT=9487\n"
                                        "QV_MEDIA_ROOT=/media\n"
                                        "QV_DATA_ROOT=/data\n"
                                        "QV_SERIES_ROOTS=[\"Kinder/Serien\"]\n"
                                        "QV_CATALOG_ENABLED=true\n"
                                        "QV_CATALOG_START_DELAY_SECONDS=60\n"
                                        "QV_HWACCEL=none\n");

    // The archive must carry exactly what the two functions return, in this fixed order.
    const auto files = generated(p, foundFor(p), nullptr);
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0].name, "docker-compose.yaml");
    EXPECT_EQ(files[0].data, qv::composeFile(p, foundFor(p)));
    EXPECT_EQ(files[1].name, "helper.env");
    EXPECT_EQ(files[1].data, qv::helperEnvFile(p));
    EXPECT_EQ(files[2].name, "Quorvia-Verbindung.json");
    EXPECT_EQ(files[2].data,
              "{\n"
              "  \"schema\": 1,\n"
              "  \"platform\": \"ugreen\",\n"
              "  \"host\": \"nas.local\",\n"
              "  \"port\": 9487,\n"
              "  \"token\": \"" +
                  kToken +
                  "\",\n"
                  "  \"project\": \"/volume1/docker/quorvia-helper\",\n"
                  "  \"movies\": \"/volume1/Filme $\\u0026\\u003cKino\\u003e\",\n"
                  "  \"series\": \"/volume1/Kinder/Serien\",\n"
                  "  \"movieFolders\": [\n"
                  "    \"/volume1/Filme $\\u0026\\u003cKino\\u003e\"\n"
                  "  ],\n"
                  "  \"seriesFolders\": [\n"
                  "    \"/volume1/Kinder/Serien\"\n"
                  "  ]\n"
                  "}\n");
}

// The opposite choices to the test above: two movie folders on different volumes, no series, the
// catalog off, another port, a finished image and a render device.
TEST(ConfigFiles, NoSeriesAutomaticOffPrebuiltWithRenderDevice) {
    qv::selection s = choose({"/volume1/Filme", "/volume2/Dokus"}, {}, false);
    // Only the published side of the mapping follows the selection. The container keeps 9487, so
    // the expected line is "10000:9487" and QV_PORT stays 9487 in both files.
    s.Port = 10000;
    const qv::installPlan p = plan("ugreen", s);
    qv::imageRecord image;
    // With an image record the compose file names the image by its ID and has no build line.
    // Without one it builds locally under the installer's tag.
    image.ImageID = "sha256:" + std::string(64, 'a');
    // The device adds the devices section at the end of the compose file, while QV_HWACCEL stays
    // none.
    const auto files = generated(p, foundFor(p, "/dev/dri/renderD128"), &image);
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0].data,
              "services:\n"
              "  quorvia-helper:\n"
              "    image: sha256:" +
                  std::string(64, 'a') +
                  "\n"
                  "    container_name: quorvia-helper\n"
                  "    restart: unless-stopped\n"
                  "    init: true\n"
                  "    cpus: \"2.0\"\n"
                  "    mem_limit: 2g\n"
                  "    cap_drop: [ALL]\n"
                  "    security_opt: [no-new-privileges:true]\n"
                  "    ports:\n"
                  "      - \"10000:9487\"\n"
                  "    environment:\n"
                  "      QV_TOKEN: \"" +
                  kToken +
                  "\"\n"
                  "      QV_PORT: \"9487\"\n"
                  "      QV_MEDIA_ROOT: /media\n"
                  "      QV_DATA_ROOT: /data\n"
                  "      QV_SERIES_ROOTS: \"[]\"\n"
                  "      QV_CATALOG_ENABLED: \"false\"\n"
                  "      QV_HWACCEL: none\n"
                  "    volumes:\n"
                  "      - \"/volume1/docker/quorvia-helper/data:/data\"\n"
                  "      - \"/volume1/Filme:/media/Filme:ro\"\n"
                  "      - \"/volume2/Dokus:/media/Dokus:ro\"\n"
                  "    devices:\n"
                  "      - /dev/dri/renderD128:/dev/dri/renderD128:rwm\n");
    EXPECT_EQ(files[1].data, "QV_TOKEN=" + kToken +
                                 "\n"
                                 "QV_PORT=9487\n"
                                 "QV_MEDIA_ROOT=/media\n"
                                 "QV_DATA_ROOT=/data\n"
                                 "QV_SERIES_ROOTS=[]\n"
                                 "QV_CATALOG_ENABLED=false\n"
                                 "QV_CATALOG_START_DELAY_SECONDS=60\n"
                                 "QV_HWACCEL=none\n");
    // "movies" holds just the first of the two folders and "movieFolders" holds both. Without
    // series, "series" stays as an empty string but the "seriesFolders" key is left out.
    EXPECT_EQ(files[2].data,
              "{\n"
              "  \"schema\": 1,\n"
              "  \"platform\": \"ugreen\",\n"
              "  \"host\": \"nas.local\",\n"
              "  \"port\": 10000,\n"
              "  \"token\": \"" +
                  kToken +
                  "\",\n"
                  "  \"project\": \"/volume1/docker/quorvia-helper\",\n"
                  "  \"movies\": \"/volume1/Filme\",\n"
                  "  \"series\": \"\",\n"
                  "  \"movieFolders\": [\n"
                  "    \"/volume1/Filme\",\n"
                  "    \"/volume2/Dokus\"\n"
                  "  ]\n"
                  "}\n");
}

TEST(ConfigFiles, SeriesOnlyOnQnapLeavesOutMovieFolders) {
    const qv::installPlan p = plan("qnap", choose({}, {"/share/Serien"}, false));
    // The findings are written out here with an install root on the data volume, while the chosen
    // folder lies directly under /share.
    const auto files =
        generated(p, {.installRoot = "/share/CACHEDEV1_DATA/Container/quorvia-helper"}, nullptr);
    ASSERT_EQ(files.size(), 3u);
    EXPECT_NE(files[0].data.find("    build: .\n    image: quorvia-helper:0.8.8-installer2\n"),
              std::string::npos);
    // On this platform /share is the part that is cut off, so /share/Serien becomes the series
    // root "Serien".
    EXPECT_NE(files[0].data.find("      QV_SERIES_ROOTS: \"[\\\"Serien\\\"]\"\n"),
              std::string::npos);
    // The media mount is the last line, which also proves that there is no devices section without
    // a render device.
    EXPECT_TRUE(files[0].data.ends_with("      - \"/share/Serien:/media/Serien:ro\"\n"));
    EXPECT_EQ(files[2].data.find("movieFolders"), std::string::npos);
    EXPECT_NE(files[2].data.find("  \"movies\": \"\",\n  \"series\": \"/share/Serien\",\n"
                                 "  \"seriesFolders\": [\n    \"/share/Serien\"\n  ]\n}\n"),
              std::string::npos);
}

TEST(ConfigFiles, JsonStringsAreHtmlSafe) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"<&>", "\"\\u003c\\u0026\\u003e\""},
        {"\n\t\r\x01\x1f", "\"\\n\\t\\r\\u0001\\u001f\""},
        {"Übersicht ä", "\"Übersicht ä\""},
        {"x\xe2\x80\xa8y\xe2\x80\xa9z", "\"x\\u2028y\\u2029z\""},
        {"bad\xff", "\"bad\\ufffd\""},
        {"\xc3(", "\"\\ufffd(\""},
        {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // an encoded surrogate is not UTF-8
        {"\xc0\xaf", "\"\\ufffd\\ufffd\""},             // overlong
        {"\xf0\x9f\x8e\xac", "\"\xf0\x9f\x8e\xac\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(qv::jsonString(c.in), c.out);
    }
    // Every dollar sign is doubled by itself, even next to another one, so three become six.
    EXPECT_EQ(qv::composeQuote("$a$$"), "\"$$a$$$$\"");
}

namespace {

std::string utf8(char32_t cp) {
    std::string out;
    qv::appendUtf8(out, cp);
    return out;
}

// The exit status is dropped and a failed start gives an empty string, so the caller has to judge
// the text itself.
std::string runLocal(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[65536];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

}  // namespace

TEST(ConfigFiles, ComposeEscapesWhatYamlLoadersRefuseButJsonFilesStayAsTheyWere) {
    // DEL, the C1 controls, the byte order mark and U+FFFE and U+FFFF are escaped for YAML.
    // U+00A0, the first character after the C1 range, must stay literal.
    EXPECT_EQ(qv::composeQuote("a\x7f" + utf8(0x85) + utf8(0x9f) + utf8(0xfeff) + utf8(0xfffe) +
                               utf8(0xffff) + utf8(0xa0) + "$"),
              "\"a\\u007f\\u0085\\u009f\\ufeff\\ufffe\\uffff" + utf8(0xa0) + "$$\"");
    // The same characters stay raw in plain JSON strings, so the extra escaping must remain in
    // composeQuote and not move into jsonString.
    EXPECT_EQ(qv::jsonString("a\x7f" + utf8(0x85)), "\"a\x7f" + utf8(0x85) + "\"");
}

// Every folder name a selection can hold (valid UTF-8 without NUL, CR, LF, backslash, colon,
// comma or slash) comes back unchanged from a YAML loader reading the compose file.
TEST(ConfigFiles, EveryAllowedFolderNameRoundTripsThroughAYamlLoader) {
    // A missing YAML module fails the test and doesn't skip it, so the round trip can't go
    // unchecked unnoticed.
    ASSERT_EQ(std::system("/usr/bin/python3 -c 'import yaml' 2>/dev/null"), 0)
        << "python3-yaml is missing (tools/deps.sh installs it)";
    std::vector<char32_t> points;
    // Covers all of ASCII and Latin-1 except NUL, which a selection can't hold.
    for (char32_t c = 1; c < 0x100; ++c)
        points.push_back(c);
    // Edges where escaping tends to go wrong: the line separators, both neighbours of the
    // surrogate range, the byte order mark, the noncharacters, and the first and last code points
    // beyond 16 bits.
    for (char32_t c : {0x2028, 0x2029, 0xd7ff, 0xe000, 0xfeff, 0xfffd, 0xfffe, 0xffff, 0x10000,
                       0x1f3ac, 0x10ffff})
        points.push_back(c);
    std::vector<std::string> names;
    for (char32_t c : points) {
        if (c == '\r' || c == '\n' || c == '\\' || c == ':' || c == ',' || c == '/')
            continue;
        // The x and y keep the character inside the name, where trimming at the ends can't affect
        // it. The names added after the loop test the ends.
        names.push_back("/volume1/Filme/x" + utf8(c) + "y");
    }
    names.push_back("/volume1/Filme/" + utf8(0x85));  // a line break to YAML, alone
    names.push_back("/volume1/Filme/ lead and trail ");
    // Quotes, a Compose variable and characters with a meaning in YAML, which the quoting must
    // turn into plain text.
    names.push_back("/volume1/Filme/'\"$${a}#&*!|>%@`");
    names.push_back("/volume1/Filme/Übersicht " + utf8(0xfeff) + utf8(0x9c) + "\x7f\t");

    // All names go into one plan as movie folders, so a single run of the loader checks them all.
    const qv::installPlan p = plan("ugreen", choose(names, {}, true));
    const std::string compose = qv::composeFile(p, foundFor(p));
    // A writable array, because mkstemp replaces the X characters in place and the changed name is
    // used below.
    char tmpl[] = "/tmp/qv-compose-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    // The descriptor must be written in full before Python opens the file by name; a short write
    // fails here and not as a puzzling YAML error.
    ASSERT_EQ(::write(fd, compose.data(), compose.size()), static_cast<ssize_t>(compose.size()));
    ::close(fd);
    // Python prints the loaded volumes as JSON, which by default escapes everything outside ASCII,
    // so odd characters survive the pipe. Error output is joined in so that a Python traceback
    // ends up in the failure message.
    const std::string out = runLocal(
        "/usr/bin/python3 -c 'import sys, json, yaml\n"
        "with open(sys.argv[1], encoding=\"utf-8\") as f: d = yaml.safe_load(f)\n"
        "print(json.dumps(d[\"services\"][\"quorvia-helper\"][\"volumes\"]))' " +
        std::string(tmpl) + " 2>&1");
    std::filesystem::remove(tmpl);

    // With exceptions turned off, bad text gives a discarded value, which the is_array check
    // reports together with the output.
    const auto loaded = nlohmann::json::parse(out, nullptr, false);
    ASSERT_TRUE(loaded.is_array()) << out;
    // One more than the names, because the first volume is the helper's own data folder.
    ASSERT_EQ(loaded.size(), names.size() + 1) << out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(i);
        // Compose reads "$$" as one dollar sign; the file doubles each.
        std::string expected;
        // The first 8 characters are "/volume1". For /volume1/Filme/x$y the expected entry is
        // /volume1/Filme/x$$y:/media/Filme/x$$y:ro.
        for (char c : names[i] + ":/media" + names[i].substr(8) + ":ro") {
            expected += c;
            if (c == '$')
                expected += '$';
        }
        EXPECT_EQ(loaded[i + 1].get<std::string>(), expected);
    }
}
