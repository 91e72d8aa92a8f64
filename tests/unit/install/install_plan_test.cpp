// The selection's normal form, the order and texts of its validation, and the plan made from it.
#include <gtest/gtest.h>

#include <algorithm>

#include "inspection/media.hpp"
#include "install/install_plan.hpp"
#include "support/fake_remote.hpp"

using qv::selection;

namespace {

// The texts are compared whole, so a changed wording in the validation must be changed here too.
// They also tell which rule refused a selection, which a plain yes or no would not.
const std::string kPort = "Bitte einen freien Port von 1024 bis 65535 wählen; 9488 ist reserviert.";
const std::string kNoFolder = "Bitte mindestens einen Medienordner auswählen.";
const std::string kColon =
    "Ordnernamen mit Doppelpunkt oder Komma können noch nicht verwendet werden.";
// Stands for an empty entry and also for a path with a trailing slash.
const std::string kEmpty = "Ungültiger Medienordner.";
const std::string kOverlap = "Bitte getrennte Film- und Serienordner wählen.";
const std::string kNoShare = "Bitte eine NAS-Freigabe wählen.";

selection make(std::int64_t port, std::vector<std::string> movies,
               std::vector<std::string> series = {}) {
    selection s;
    s.Port = port;
    s.MovieFolders = std::move(movies);
    s.SeriesFolders = std::move(series);
    return s;
}

// Normalises before validating, the order the validation's parameter type asks for. An empty
// result means the selection was accepted.
std::string outcome(const std::string& platform, const selection& s) {
    auto st = qv::validateSelection(platformFor(platform), qv::normalise(s));
    return st ? "" : st.error().message();
}

std::vector<std::string> folders(const selection& s) {
    return qv::normalise(s).folders();
}

}  // namespace

TEST(Selection, PortRange) {
    struct Case {
        std::int64_t port;
        bool ok;
    };
    // Both ends of the range are allowed, their neighbours are not, and 9488 is a hole inside it.
    // The last value is 2^32 + 9487: cut to 32 bits it would read as the valid 9487, so the range
    // must be checked on the full 64-bit number.
    for (const Case c : {Case{1024, true}, Case{9487, true}, Case{65535, true}, Case{1023, false},
                         Case{65536, false}, Case{9488, false}, Case{0, false}, Case{-1, false},
                         Case{4294967296LL + 9487, false}}) {
        SCOPED_TRACE(c.port);
        EXPECT_EQ(outcome("ugreen", make(c.port, {"/volume1/Filme"})), c.ok ? "" : kPort);
    }
}

TEST(Selection, PortIsCheckedBeforeFolders) {
    // Port and folders are both wrong here, and the port's message wins. With a good port the same
    // empty selection gets the folder message.
    EXPECT_EQ(outcome("ugreen", make(80, {})), kPort);
    EXPECT_EQ(outcome("ugreen", make(9487, {})), kNoFolder);
}

// A single field becomes a list of one. An unset one becomes an empty list rather than a list
// holding an empty string, which the validation would refuse.
TEST(Selection, SingleFolderFallsBackIntoTheList) {
    selection single;
    single.Movies = "/volume1/Filme";
    single.Port = 9487;
    const qv::normalisedSelection n = qv::normalise(single);
    EXPECT_EQ(n.movieFolders(), std::vector<std::string>{"/volume1/Filme"});
    EXPECT_EQ(n.movies(), "/volume1/Filme");
    EXPECT_TRUE(n.seriesFolders().empty());
    EXPECT_EQ(n.series(), "");
    EXPECT_EQ(folders(single), folders(make(9487, {"/volume1/Filme"})));
    EXPECT_EQ(outcome("ugreen", single), "");
}

// A filled list replaces the single field, which is neither added nor put in front. Afterwards
// movies() and series() give the first entry of their lists.
TEST(Selection, ListOverridesTheSingleField) {
    selection both = make(9487, {"/volume1/A", "/volume1/B"}, {"/volume1/S"});
    both.Movies = "/volume1/Ignored";
    both.Series = "/volume1/AlsoIgnored";
    const qv::normalisedSelection n = qv::normalise(both);
    EXPECT_EQ(n.movies(), "/volume1/A");
    EXPECT_EQ(n.series(), "/volume1/S");
    EXPECT_EQ(folders(both), (std::vector<std::string>{"/volume1/A", "/volume1/B", "/volume1/S"}));
}

TEST(Selection, FoldersKeepEmptiesAndDuplicates) {
    // Normalising must not tidy up: if it dropped the empty string or the second "/volume1/A", the
    // validation could no longer refuse them and a wrong selection would pass unseen.
    EXPECT_EQ(folders(make(9487, {"", "/volume1/A"}, {"/volume1/A"})),
              (std::vector<std::string>{"", "/volume1/A", "/volume1/A"}));
}

// Several rows break two rules at once, so the table fixes the order of the checks as well as the
// rules themselves.
TEST(Selection, FolderRules) {
    struct Case {
        const char* name;
        std::string platform;
        selection sel;
        std::string message;
    };
    // "No folder" depends on the first entry of each list: {"", "/volume1/Filme"} without series
    // counts as nothing chosen, while {""} with a series folder gets past that and fails as an
    // empty entry. Overlap covers the container paths: "/volume1/Filme" and "/volume2/Filme" would
    // both become "/media/Filme". Nesting goes by whole path parts, so "Film" does not contain
    // "Filme". Each folder is checked fully before the next, which is why the trailing slash is
    // reported and not the later colon.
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
    const qv::normalisedSelection n = qv::normalise(s);
    // Runs the validation on the normal form; the checks below then show that the caller's own
    // list is still empty and the normal form still holds its one folder.
    ASSERT_TRUE(qv::validateSelection(qv::nasPlatform::ugreen, n));
    EXPECT_TRUE(s.MovieFolders.empty());
    EXPECT_EQ(n.movieFolders(), std::vector<std::string>{"/volume1/Filme"});
}

namespace {

// The facts a plan needs besides the selection, here without an image bundle. Each call returns a
// fresh value, so a test may change its copy.
qv::installFacts facts(const std::string& platform) {
    return {.platform = platformFor(platform),
            .host = "nas.local",
            .images = nullptr,
            .token = std::string(64, 'a')};
}

}  // namespace

// The plan holds the selection in normal form and a pairing record that agrees with it, with the
// default install root of the first chosen folder.
TEST(InstallPlan, RecordFollowsTheNormalisedSelection) {
    struct Case {
        const char* name;
        std::string platform;
        selection sel;
        // The default root lies on the volume of the first chosen folder: "/volume3/Serien" before
        // "/volume1/Dokus" gives volume3. On qnap it is "/share/Container/quorvia-helper",
        // although the folder is "/share/Filme".
        std::string root;
    };
    // Movies and series lie on different volumes, so the expected root on volume2 proves that the
    // movie folder decides.
    selection single;
    single.Movies = "/volume2/Filme";
    single.Series = "/volume1/Serien";
    single.Port = 12345;
    single.Automatic = true;
    const Case cases[] = {
        {"single fields", "ugreen", single, "/volume2/docker/quorvia-helper"},
        {"series only", "synology", make(9487, {}, {"/volume3/Serien", "/volume1/Dokus"}),
         "/volume3/docker/quorvia-helper"},
        {"qnap", "qnap", make(9487, {"/share/Filme"}), "/share/Container/quorvia-helper"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto plan = qv::installPlan::make(c.sel, facts(c.platform));
        ASSERT_TRUE(plan) << plan.error().message();
        const qv::normalisedSelection n = qv::normalise(c.sel);
        const qv::pairing& r = plan->record();
        EXPECT_EQ(r.Schema, 1);
        EXPECT_EQ(r.Platform, c.platform);
        EXPECT_EQ(r.Host, "nas.local");
        EXPECT_EQ(r.Port, c.sel.Port);
        EXPECT_EQ(r.Token, std::string(64, 'a'));
        EXPECT_EQ(r.Project, c.root);
        // The record carries both forms, the first folder in the single field and the whole list
        // beside it, and the two must agree.
        EXPECT_EQ(r.Movies, n.movies());
        EXPECT_EQ(r.Series, n.series());
        EXPECT_EQ(r.MovieFolders, n.movieFolders());
        EXPECT_EQ(r.SeriesFolders, n.seriesFolders());
        // The render device is found later by the survey, so a new plan's record names none.
        EXPECT_EQ(r.RenderDevice, "");
        EXPECT_EQ(plan->chosen().value().MovieFolders, n.movieFolders());
        EXPECT_EQ(plan->chosen().automatic(), c.sel.Automatic);
        EXPECT_EQ(plan->platform(), platformFor(c.platform));
        EXPECT_EQ(plan->images(), nullptr);
        // Every chosen folder, movies first, with the container path the rules give it.
        std::vector<std::string> mounted;
        for (const qv::mediaMount& m : plan->mounts()) {
            mounted.push_back(m.folder);
            // The result of mediaPath can be read without a check, because a plan exists only if
            // its folders passed the validation.
            EXPECT_EQ(m.container, *qv::mediaPath(plan->platform(), m.folder));
            // The series flag must be set for the folders of the series list and no others; an
            // accepted plan cannot hold one folder in both lists.
            EXPECT_EQ(m.series, std::ranges::count(n.seriesFolders(), m.folder) == 1);
        }
        EXPECT_EQ(mounted, n.folders());
    }
    EXPECT_EQ(qv::installPlan::make(single, facts("ugreen"))->record().MovieFolders,
              std::vector<std::string>{"/volume2/Filme"});

    // Shared pointers compare by address, so this asks that the plan keeps the very bundle it was
    // given.
    auto facts2 = facts("ugreen");
    facts2.images = std::make_shared<qv::imageBundle>();
    auto withImages = qv::installPlan::make(single, facts2);
    ASSERT_TRUE(withImages);
    EXPECT_EQ(withImages->images(), facts2.images);
}

// No plan for a selection that the checks refuse: its message is the check's, in the same order,
// so an installation can never start from it.
TEST(InstallPlan, RefusedSelectionsMakeNoPlan) {
    struct Case {
        const char* name;
        std::string platform;
        selection sel;
        std::string message;
    };
    // The movie folder comes from the single field and the series folder from the list, both good,
    // so the reserved port is the only ground for refusal.
    selection reserved;
    reserved.Movies = "/volume1/Filme";
    reserved.SeriesFolders = {"/volume1/Serien"};
    reserved.Port = 9488;
    const Case cases[] = {
        {"reserved port", "ugreen", reserved, kPort},
        {"port before folders", "ugreen", make(80, {}), kPort},
        {"no folder", "ugreen", make(9487, {}), kNoFolder},
        {"overlap", "ugreen", make(9487, {"/volume1/Filme"}, {"/volume1/Filme/Kinder"}), kOverlap},
        {"share of another make", "qnap", make(9487, {"/volume1/Filme"}), kNoShare},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto plan = qv::installPlan::make(c.sel, facts(c.platform));
        // Must stop the test here, since the next line reads the error, which only a refused plan
        // has.
        ASSERT_FALSE(plan);
        EXPECT_EQ(plan.error().message(), c.message);
        // The validation called on its own must give the same text, so the two ways to a refusal
        // cannot drift apart.
        EXPECT_EQ(outcome(c.platform, c.sel), c.message);
    }
}
