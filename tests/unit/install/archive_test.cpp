// The installation archive: payload entries copied unchanged, refused names, generated entries.
#include <gtest/gtest.h>

#include "install/archive.hpp"
#include "support/plan.hpp"
#include "tar_util.hpp"

namespace {

// Sets only the single Movies field and leaves MovieFolders empty, which
// CallerRecordsStayUnchanged depends on.
qv::selection choose() {
    qv::selection s;
    s.Port = 9487;
    s.Movies = "/volume1/Filme";
    return s;
}

qv::installPlan plan() {
    return makePlan(choose(),
                    {.platform = "synology", .host = "192.168.1.5", .token = std::string(64, 'b')});
}

}  // namespace

TEST(Archive, PayloadEntriesAreCopiedByteForByteThenTheGeneratedFiles) {
    // The entries vary what a rewrite could lose: 70000 bytes need 144 bytes of padding to fill
    // 137 blocks, one file is empty, one name is split over the prefix field, and mode, owner and
    // time differ. The payload also brings its own docker-compose.yaml.
    const std::vector<tartest::Entry> entries = {
        {.name = "Dockerfile", .data = "FROM node:24\n", .mtime = 0},
        {.name = "runtime/ocr/install.sh",
         .data = std::string(70000, 'x'),
         .mode = 0755,
         .uid = 1000,
         .mtime = 1700000000,
         .uname = "builder"},
        {.name = "module.js", .data = "", .prefix = "src/very/long/prefix"},
        {.name = "docker-compose.yaml", .data = "payload copy\n"},
        {.name = "image-manifest.json", .data = "{}"},
    };
    const std::string body = tartest::tarBody(entries);
    auto archive =
        qv::archiveWithConfiguration(tartest::payload(entries), plan(), foundFor(plan()), nullptr);
    ASSERT_TRUE(archive.has_value()) << archive.error().message();
    const std::string tar = tartest::gunzip(*archive);
    ASSERT_GT(tar.size(), body.size());
    EXPECT_EQ(tar.substr(0, body.size()), body);  // headers and data exactly as in the payload

    const auto read = tartest::readTar(tar);
    // Five payload entries and three generated ones, so the generated files start at index 5.
    ASSERT_EQ(read.size(), 8u);
    EXPECT_EQ(read[2].name, "src/very/long/prefix/module.js");
    const char* generated[] = {"docker-compose.yaml", "helper.env", "Quorvia-Verbindung.json"};
    for (int i = 0; i < 3; ++i) {
        const auto& e = read[5 + i];
        SCOPED_TRACE(e.name);
        EXPECT_EQ(e.name, generated[i]);
        const std::string& h = e.rawHeader;
        // Mode 0600 keeps the generated files, which carry the token, readable by their owner
        // alone. The explicit length of 8 keeps the closing NUL in the comparison.
        EXPECT_EQ(h.substr(100, 8), std::string("0000600\0", 8));
        EXPECT_EQ(h.substr(108, 8), std::string("0000000\0", 8));
        EXPECT_EQ(h.substr(116, 8), std::string("0000000\0", 8));
        EXPECT_EQ(h.substr(136, 12), std::string("00000000000\0", 12));
        EXPECT_EQ(h[156], '0');
        // The literal is split because "\000" would be read as a single octal escape and swallow
        // the two version digits.
        EXPECT_EQ(h.substr(257, 8), std::string("ustar\0"
                                                "00",
                                                8));
        EXPECT_EQ(h.substr(265, 64), std::string(64, '\0'));  // no owner or group names
        // The tar checksum adds up all 512 header bytes as unsigned values, with its own field at
        // 148 to 155 counted as spaces.
        unsigned sum = 0;
        for (std::size_t k = 0; k < 512; ++k)
            sum += (k >= 148 && k < 156) ? ' ' : static_cast<unsigned char>(h[k]);
        EXPECT_EQ(std::stoul(h.substr(148, 6), nullptr, 8), sum);
    }
    // The payload's file of this name stays at index 3. The generated one comes later, so
    // unpacking in order leaves the generated one on disk.
    EXPECT_NE(read[5].data, "payload copy\n");
    EXPECT_EQ(tar.size() % 512, 0u);
    // Two zero blocks of 512 bytes mark the end of a tar archive.
    EXPECT_EQ(tar.substr(tar.size() - 1024), std::string(1024, '\0'));
}

TEST(Archive, RefusedPayloadEntries) {
    struct Case {
        const char* what;
        tartest::Entry entry;
    };
    // The cases up to "parent only" are refused for their name. The last four have harmless names
    // and are refused for their type: directory, symbolic link, hard link and pax header.
    const Case cases[] = {
        {"data folder file", {.name = "data/x", .data = "1"}},
        {"data itself", {.name = "data", .data = "1"}},
        {"absolute", {.name = "/etc/x", .data = "1"}},
        {"climbing", {.name = "../x", .data = "1"}},
        {"double slash", {.name = "a//b", .data = "1"}},
        {"dot component", {.name = "a/./b", .data = "1"}},
        {"dot dot inside", {.name = "a/../b", .data = "1"}},
        {"trailing slash", {.name = "a/", .data = ""}},
        {"parent only", {.name = "..", .data = ""}},
        {"directory", {.name = "dir", .type = '5', .mode = 0755}},
        {"symbolic link", {.name = "link", .type = '2'}},
        {"hard link", {.name = "hard", .type = '1'}},
        {"pax header", {.name = "PaxHeaders/x", .data = "", .type = 'x'}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The refused entry sits between two good ones, so this also shows that one bad entry
        // fails the whole archive and isn't just skipped.
        const std::vector<tartest::Entry> entries = {
            {.name = "Dockerfile", .data = "FROM x\n"}, c.entry, {.name = "late", .data = "z"}};
        auto archive = qv::archiveWithConfiguration(tartest::payload(entries), plan(),
                                                    foundFor(plan()), nullptr);
        ASSERT_FALSE(archive.has_value());
        EXPECT_EQ(archive.error().message(), "Ungültiger Helper-Paketinhalt.");
    }
}

// The counterpart to the refusals above: "data" is reserved only as the whole first component, so
// "database.js", "web/data" and "x/data/y" pass.
TEST(Archive, NamesThatStayInsideAreAccepted) {
    for (const char* name : {"Dockerfile", "src/a.js", "database.js", "web/data", "x/data/y"})
        EXPECT_TRUE(qv::acceptablePayloadName(name)) << name;
}

TEST(Archive, UnreadablePayloadsFail) {
    const std::string good = tartest::payload({{.name = "Dockerfile", .data = "FROM x\n"}});
    // Each payload fails at a different layer: no gzip at all, a gzip stream cut in half, and
    // sound gzip whose 700 bytes fill a header block but aren't a tar header.
    for (const std::string& bad : {std::string("not gzip at all"), good.substr(0, good.size() / 2),
                                   tartest::gzip(std::string(700, 'q'))}) {
        auto archive = qv::archiveWithConfiguration(bad, plan(), foundFor(plan()), nullptr);
        ASSERT_FALSE(archive.has_value());
        EXPECT_FALSE(archive.error().message().empty());
    }
}

// The single movies field reaches the connection file as its folder list, through the plan's
// normal form; the caller's selection stays as it was.
TEST(Archive, CallerRecordsStayUnchanged) {
    const qv::selection s = choose();
    const qv::installPlan p = makePlan(s, {.platform = "synology"});
    // Building the archive comes before the checks on p and s, so they would also notice a change
    // made while it was written.
    auto archive = qv::archiveWithConfiguration(
        tartest::payload({{.name = "Dockerfile", .data = "FROM x\n"}}), p, foundFor(p), nullptr);
    ASSERT_TRUE(archive.has_value());
    EXPECT_EQ(p.record().MovieFolders, std::vector<std::string>{"/volume1/Filme"});
    EXPECT_TRUE(s.MovieFolders.empty());
    const auto read = tartest::readTar(tartest::gunzip(*archive));
    // One payload entry and three generated ones, which puts the connection file at index 3.
    ASSERT_EQ(read.size(), 4u);
    EXPECT_NE(read[3].data.find("\"movieFolders\": [\n    \"/volume1/Filme\"\n  ]"),
              std::string::npos);
}
