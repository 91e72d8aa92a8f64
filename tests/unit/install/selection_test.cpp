// The selection's normal form and the order and texts of its validation.
#include <gtest/gtest.h>

#include "install/selection_rules.hpp"

using qv::selection;

namespace {

// These tests hand selections built by make to qv::validateSelection, qv::normalise and
// qv::folders and compare the results with exact values. outcome turns a validation into one
// string, empty when it passed, so a table row can hold either success or the expected refusal
// text. Rows with more than one fault pin the order of the checks, because a single message comes
// back. The constants below are compared word for word, so rewording a message in the rules means
// changing it here too.
const std::string kPort = "Bitte einen freien Port von 1024 bis 65535 wählen; 9488 ist reserviert.";
const std::string kNoFolder = "Bitte mindestens einen Medienordner auswählen.";
const std::string kColon =
    "Ordnernamen mit Doppelpunkt oder Komma können noch nicht verwendet werden.";
const std::string kEmpty = "Ungültiger Medienordner.";
const std::string kOverlap = "Bitte getrennte Film- und Serienordner wählen.";
const std::string kNoShare = "Bitte eine NAS-Freigabe wählen.";

// Fills the lists and leaves Movies and Series empty; tests of the single fields set those by
// hand.
selection make(std::int64_t port, std::vector<std::string> movies,
               std::vector<std::string> series = {}) {
    selection s;
    s.Port = port;
    s.MovieFolders = std::move(movies);
    s.SeriesFolders = std::move(series);
    return s;
}

std::string outcome(const std::string& platform, const selection& s) {
    auto st = qv::validateSelection(platform, s);
    return st ? "" : st.error().message();
}

}  // namespace

TEST(Selection, PortRange) {
    struct Case {
        std::int64_t port;
        bool ok;
    };
    // Each limit is tried on both sides, and 9488 is refused although it lies inside the range.
    // The last value is 2^32 + 9487: cut to 32 bits it would become the valid 9487, so it proves
    // that the port is compared at its full width.
    for (const Case c : {Case{1024, true}, Case{9487, true}, Case{65535, true}, Case{1023, false},
                         Case{65536, false}, Case{9488, false}, Case{0, false}, Case{-1, false},
                         Case{4294967296LL + 9487, false}}) {
        SCOPED_TRACE(c.port);
        EXPECT_EQ(outcome("ugreen", make(c.port, {"/volume1/Filme"})), c.ok ? "" : kPort);
    }
}

TEST(Selection, PortIsCheckedBeforeFolders) {
    EXPECT_EQ(outcome("ugreen", make(80, {})), kPort);
    EXPECT_EQ(outcome("ugreen", make(9487, {})), kNoFolder);
}

TEST(Selection, SingleFolderFallsBackIntoTheList) {
    // With an empty list, normalise makes a list of one from Movies. An empty Series must yield an
    // empty list, not a list holding one empty path.
    selection single;
    single.Movies = "/volume1/Filme";
    single.Port = 9487;
    const selection n = qv::normalise(single);
    EXPECT_EQ(n.MovieFolders, std::vector<std::string>{"/volume1/Filme"});
    EXPECT_EQ(n.Movies, "/volume1/Filme");
    EXPECT_TRUE(n.SeriesFolders.empty());
    EXPECT_EQ(n.Series, "");
    EXPECT_EQ(qv::folders(single), qv::folders(make(9487, {"/volume1/Filme"})));
    EXPECT_EQ(outcome("ugreen", single), "");
}

// Once a list has entries the single field has no say: normalise overwrites it with the first
// entry of its list.
TEST(Selection, ListOverridesTheSingleField) {
    selection both = make(9487, {"/volume1/A", "/volume1/B"}, {"/volume1/S"});
    both.Movies = "/volume1/Ignored";
    both.Series = "/volume1/AlsoIgnored";
    const selection n = qv::normalise(both);
    EXPECT_EQ(n.Movies, "/volume1/A");
    EXPECT_EQ(n.Series, "/volume1/S");
    EXPECT_EQ(qv::folders(both),
              (std::vector<std::string>{"/volume1/A", "/volume1/B", "/volume1/S"}));
}

// folders joins movies and then series without filtering.
TEST(Selection, FoldersKeepEmptiesAndDuplicates) {
    EXPECT_EQ(qv::folders(make(9487, {"", "/volume1/A"}, {"/volume1/A"})),
              (std::vector<std::string>{"", "/volume1/A", "/volume1/A"}));
}

TEST(Selection, FolderRules) {
    struct Case {
        const char* name;
        std::string platform;
        selection sel;
        std::string message;
    };
    // An empty first movie counts as no folder at all while there are no series, but as an invalid
    // folder once a series exists. Overlap also covers equal share names on different volumes. In
    // the trailing slash row the first folder's fault wins over the second's colon, so folders are
    // judged one after another, not rule by rule.
    const Case cases[] = {
        {"empty first movie, no series", "ugreen", make(9487, {"", "/volume1/Filme"}), kNoFolder},
        {"empty second movie", "ugreen", make(9487, {"/volume1/Filme", ""}), kEmpty},
        {"empty first movie with series", "ugreen", make(9487, {""}, {"/volume1/Serien"}), kEmpty},
        {"nested across lists", "ugreen", make(9487, {"/volume1/Filme"}, {"/volume1/Filme/Kinder"}),
         kOverlap},
        {"parent after child", "synology",
         make(9487, {"/volume1/Filme/Kinder"}, {"/volume1/Filme"}), kOverlap},
        {"same share name on two volumes", "ugreen",
         make(9487, {"/volume1/Filme", "/volume2/Filme"}), kOverlap},
        {"same folder twice in one list", "ugreen", make(9487, {"/volume1/A", "/volume1/A"}),
         kOverlap},
        {"prefix is not nesting", "ugreen", make(9487, {"/volume1/Film"}, {"/volume1/Filme"}), ""},
        {"colon after a good path", "ugreen", make(9487, {"/volume1/Fil:me"}), kColon},
        {"comma", "ugreen", make(9487, {}, {"/volume1/Serien,alt"}), kColon},
        {"mediaPath before colon", "synology", make(9487, {"/share/Fil:me"}), kNoShare},
        {"trailing slash decides before a later colon", "ugreen",
         make(9487, {"/volume1/Filme/", "/volume1/A:B"}), kEmpty},
        {"qnap share", "qnap", make(9487, {"/share/Filme"}, {"/share/Serien"}), ""},
        {"volume path on qnap", "qnap", make(9487, {"/volume1/Filme"}), kNoShare},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(c.platform, c.sel), c.message);
    }
}

TEST(Selection, ValidationDoesNotChangeTheSelection) {
    selection s;
    s.Movies = "/volume1/Filme";
    s.Port = 9487;
    ASSERT_TRUE(qv::validateSelection("ugreen", s));
    // The list is still empty after a pass, so a caller that needs the normal form has to call
    // normalise itself.
    EXPECT_TRUE(s.MovieFolders.empty());
}
