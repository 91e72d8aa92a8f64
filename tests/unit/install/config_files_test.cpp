// The generated configuration files, compared byte for byte, and the JSON string rules.
#include <gtest/gtest.h>

#include "install/archive.hpp"
#include "install/config_files.hpp"
#include "tar_util.hpp"

namespace {

const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

qv::pairing record(const std::string& platform) {
    qv::pairing p;
    p.Platform = platform;
    p.Host = "nas.local";
    p.Port = 9487;
    p.Token = kToken;
    p.Project = "/volume1/docker/quorvia-helper";
    return p;
}

qv::selection choose(std::vector<std::string> movies, std::vector<std::string> series,
                     bool automatic) {
    qv::selection s;
    s.Port = 9487;
    s.Automatic = automatic;
    s.MovieFolders = std::move(movies);
    s.SeriesFolders = std::move(series);
    return s;
}

// Files as the archive carries them (name -> text), with the three generated entries last.
std::vector<tartest::ReadEntry> generated(const qv::pairing& p, const qv::selection& s,
                                          const qv::imageRecord* image) {
    const std::string payload = tartest::payload({{"Dockerfile", "FROM scratch\n"}});
    auto archive = qv::archiveWithConfiguration(payload, p, s, image);
    EXPECT_TRUE(archive.has_value());
    if (!archive)
        return {};
    auto entries = tartest::readTar(tartest::gunzip(*archive));
    EXPECT_EQ(entries.size(), 4u);
    if (entries.size() != 4)
        return {};
    return {entries.begin() + 1, entries.end()};
}

const std::string kDollarFolder = "/volume1/Filme $&<Kino>";

}  // namespace

TEST(ConfigFiles, DollarAmpersandAndNestedSeriesRoot) {
    const qv::pairing p = record("ugreen");
    const qv::selection s = choose({kDollarFolder}, {"/volume1/Kinder/Serien"}, true);
    EXPECT_EQ(qv::composeFile(p, s),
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
    EXPECT_EQ(qv::helperEnvFile(p, s), "QV_TOKEN=" + kToken +
                                           "\n"
                                           "QV_PORT=9487\n"
                                           "QV_MEDIA_ROOT=/media\n"
                                           "QV_DATA_ROOT=/data\n"
                                           "QV_SERIES_ROOTS=[\"Kinder/Serien\"]\n"
                                           "QV_CATALOG_ENABLED=true\n"
                                           "QV_CATALOG_START_DELAY_SECONDS=60\n"
                                           "QV_HWACCEL=none\n");

    const auto files = generated(p, s, nullptr);
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0].name, "docker-compose.yaml");
    EXPECT_EQ(files[0].data, qv::composeFile(p, s));
    EXPECT_EQ(files[1].name, "helper.env");
    EXPECT_EQ(files[1].data, qv::helperEnvFile(p, s));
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

TEST(ConfigFiles, NoSeriesAutomaticOffPrebuiltWithRenderDevice) {
    qv::pairing p = record("ugreen");
    p.Port = 10000;
    p.RenderDevice = "/dev/dri/renderD128";
    qv::selection s = choose({"/volume1/Filme", "/volume2/Dokus"}, {}, false);
    s.Port = 10000;
    qv::imageRecord image;
    image.ImageID = "sha256:" + std::string(64, 'a');
    const auto files = generated(p, s, &image);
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
    qv::pairing p = record("qnap");
    p.Project = "/share/CACHEDEV1_DATA/Container/quorvia-helper";
    const auto files = generated(p, choose({}, {"/share/Serien"}, false), nullptr);
    ASSERT_EQ(files.size(), 3u);
    EXPECT_NE(files[0].data.find("    build: .\n    image: quorvia-helper:0.8.8-installer2\n"),
              std::string::npos);
    EXPECT_NE(files[0].data.find("      QV_SERIES_ROOTS: \"[\\\"Serien\\\"]\"\n"),
              std::string::npos);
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
    EXPECT_EQ(qv::composeQuote("$a$$"), "\"$$a$$$$\"");
}
