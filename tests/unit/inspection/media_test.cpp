// Media folders: which paths count, how the container sees them, the listing scripts and the
// real-path check.
#include <gtest/gtest.h>

#include "inspection/media.hpp"
#include "support/fake_remote.hpp"

namespace {

// Checks which NAS paths count as media folders, how they map to paths under /media, and how
// listings and real-path checks react to what the NAS answers. A path first passes pure text
// rules, and a refused one sends no command. Listing a sub-folder then takes two commands, the
// real-path check and the listing, while an empty path lists the shares with one; queued answers
// follow that order. The German sentences double as the way to tell which rule refused a path.
const std::string kInvalid = "Ungültiger Medienordner.";
const std::string kNotShare = "Bitte eine NAS-Freigabe wählen.";
const std::string kForbidden =
    "Bitte einen Medienordner außerhalb von System- und Helper-Ordnern wählen.";
const std::string kListFailed = "Medienordner konnten nicht gelesen werden.";
const std::string kTooMany = "Bitte einen kleineren Medienordner wählen.";
const std::string kUnreadable = "Der gewählte Medienordner ist nicht lesbar.";
const std::string kAmbiguous = "Medienordner konnte nicht eindeutig geprüft werden.";
const std::string kOutside = "Dieser Ordner verweist außerhalb einer NAS-Medienfreigabe.";

struct PathCase {
    const char* platform;
    std::string path;
    std::string want;  // the container path, or the message
    bool ok;
};

// Builds a row whose last argument is compared with the returned container path. refuses() below
// fills the same struct with ok set to false, so there the argument is the expected error message.
PathCase accepts(const char* platform, std::string path, std::string container) {
    return {platform, std::move(path), std::move(container), true};
}
PathCase refuses(const char* platform, std::string path, std::string message) {
    return {platform, std::move(path), std::move(message), false};
}

TEST(MediaPath, MapsSharesAndRefusesEverythingElse) {
    // The mapping drops the volume or "/share" and keeps the rest: "/volume12/Serien/Staffel 1"
    // becomes "/media/Serien/Staffel 1". An empty path is accepted and stays empty. The messages
    // also fix the order of the rules: "/volume1/Filme/../docker" is reported as invalid, not as a
    // forbidden share. The row with the NUL byte passes its length, 16, because a std::string
    // built from the literal alone would end at the NUL and hold the valid path "/volume1/Filme".
    const PathCase cases[] = {
        accepts("ugreen", "", ""),
        accepts("ugreen", "/volume1/Filme", "/media/Filme"),
        accepts("synology", "/volume12/Serien/Staffel 1", "/media/Serien/Staffel 1"),
        accepts("synology", "/volume1/Filme/Action", "/media/Filme/Action"),
        accepts("synology", "/volume1/Website", "/media/Website"),
        accepts("synology", "/volume1/Webseiten/a'b $c", "/media/Webseiten/a'b $c"),
        accepts("synology", "/volume1/dockerfiles", "/media/dockerfiles"),
        accepts("ugreen", "/volume1/Filme/.versteckt", "/media/Filme/.versteckt"),
        accepts("qnap", "/share/Public", "/media/Public"),
        accepts("qnap", "/share/Multimedia/Filme", "/media/Multimedia/Filme"),
        accepts("qnap", "/share/ZFS530_DATA", "/media/ZFS530_DATA"),
        // Volume numbers start at 1 and have no leading zero; the layout is per platform.
        refuses("synology", "/volume0/Filme", kNotShare),
        refuses("synology", "/volume01/Filme", kNotShare),
        refuses("synology", "/volume/Filme", kNotShare),
        refuses("synology", "/volume1", kNotShare),
        refuses("synology", "/share/Filme", kNotShare),
        refuses("qnap", "/volume1/Filme", kNotShare),
        refuses("qnap", "/shares/Filme", kNotShare),
        refuses("ugreen", "volume1/Filme", kNotShare),
        refuses("ugreen", "/Volume1/Filme", kNotShare),
        // Odd forms are invalid before any layout rule.
        refuses("synology", "/volume1/Filme/", kInvalid),
        refuses("synology", "/volume1//Filme", kInvalid),
        refuses("synology", "/volume1/Filme/../docker", kInvalid),
        refuses("synology", "/volume1/Filme/..", kInvalid),
        refuses("synology", "/volume1/./Filme", kInvalid),
        refuses("synology", "/volume1/Filme\\Action", kInvalid),
        refuses("synology", "/volume1/Filme\nAction", kInvalid),
        refuses("synology", "/volume1/Filme\rAction", kInvalid),
        refuses("synology", std::string("/volume1/Filme\0x", 16), kInvalid),
        refuses("qnap", "/share/", kInvalid),
        refuses("ugreen", "/", kInvalid),
        refuses("ugreen", "/volume1/" + std::string(5000, 'a'), kInvalid),
        // System, package and helper shares.
        refuses("synology", "/volume1/homes/family", kForbidden),
        refuses("synology", "/volume1/home", kForbidden),
        refuses("synology", "/volume1/@appstore", kForbidden),
        refuses("synology", "/volume1/.Trash", kForbidden),
        refuses("synology", "/volume1/docker", kForbidden),
        refuses("synology", "/volume1/Docker", kForbidden),
        refuses("synology", "/volume1/DOCKER/Filme", kForbidden),
        refuses("synology", "/volume1/Web", kForbidden),
        refuses("ugreen", "/volume2/Container", kForbidden),
        refuses("qnap", "/share/CACHEDEV1_DATA/Filme", kForbidden),
        refuses("qnap", "/share/CE_CACHEDEV2_DATA", kForbidden),
        refuses("qnap", "/share/MD0_DATA", kForbidden),
        refuses("qnap", "/share/Container", kForbidden),
        refuses("qnap", "/share/container/x", kForbidden),
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(std::string(c.platform) + " " + c.path);
        auto got = qv::mediaPath(platformFor(c.platform), c.path);
        if (c.ok) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(*got, c.want);
        } else {
            // The value is streamed so that a path accepted by mistake shows the container path it
            // was given.
            ASSERT_FALSE(got) << *got;
            EXPECT_EQ(got.error().message(), c.want);
        }
    }

    // Letter case is ignored, and names such as docker, web and home count only as a whole, so
    // "dockerfiles" and "homevideos" are allowed. The volume names work as prefixes:
    // "md0_data_old" is refused, while "MD1_DATA" is not. A dot or @ counts only at the start,
    // which is why "a.b" passes.
    const std::pair<const char*, bool> shares[] = {
        {"docker", true},
        {"Docker", true},
        {"container", true},
        {"homes", true},
        {"home", true},
        {"Web", true},
        {"web", true},
        {".Trash", true},
        {"@appstore", true},
        {"@eaDir", true},
        {"cachedev1_data", true},
        {"CACHEDEV1_DATA", true},
        {"CE_CACHEDEV1_DATA", true},
        {"MD0_DATA", true},
        {"md0_data_old", true},
        {"Website", false},
        {"Webseite", false},
        {"homevideos", false},
        {"dockerfiles", false},
        {"Containers", false},
        {"MD1_DATA", false},
        {"Filme", false},
        {"Public", false},
        {"a.b", false},
    };
    for (const auto& [share, forbidden] : shares) {
        EXPECT_EQ(qv::forbiddenShare(share), forbidden) << share;
    }
}

// Builds output as the listing script prints it, with a NUL after each path, so a newline inside a
// name does not split it. The NUL is appended as a character; appending the string literal "\0"
// would add nothing.
std::string listing(std::initializer_list<std::string> paths) {
    std::string out;
    for (const auto& p : paths) {
        out += p;
        out += '\0';
    }
    return out;
}

TEST(ListFolders, SharesOfEachLayoutWithTheirScripts) {
    FakeRemote nas;
    // The script's pattern lets through more than the rules allow, for example /volume01 and
    // /volume0, so the output has to be filtered again. Of these nine paths three remain; "Web" is
    // dropped and "Website" kept.
    nas.ok(listing({"/volume1/Filme", "/volume1/@appstore", "/volume1/docker", "/volume1/homes",
                    "/volume01/Alt", "/volume0/Null", "/volume2/Serien", "/volume2/Web",
                    "/volume2/Website"}));
    auto got = qv::listFolders(qv::Context(), nas, qv::nasPlatform::synology, "");
    ASSERT_TRUE(got) << got.error().message();
    const std::vector<qv::folder> want = {{"/volume1/Filme", "Filme"},
                                          {"/volume2/Serien", "Serien"},
                                          {"/volume2/Website", "Website"}};
    EXPECT_EQ(*got, want);
    ASSERT_EQ(nas.commands().size(), 1u);
    // The final true makes the loop exit with 0. Without it, a last entry that is not a folder
    // would leave the status of the failed test and look like a failed listing.
    EXPECT_EQ(nas.commands()[0],
              R"(for p in /volume[0-9]*/*; do [ -d "$p" ] && printf '%s\000' "$p"; done; true)");

    FakeRemote qnap;
    // On qnap the data volume and the Container share appear beside the media shares under /share
    // and are filtered out by the same share rule.
    qnap.ok(listing(
        {"/share/CACHEDEV1_DATA", "/share/Container", "/share/Multimedia", "/share/Public"}));
    got = qv::listFolders(qv::Context(), qnap, qv::nasPlatform::qnap, "");
    ASSERT_TRUE(got) << got.error().message();
    const std::vector<qv::folder> wantQnap = {{"/share/Multimedia", "Multimedia"},
                                              {"/share/Public", "Public"}};
    EXPECT_EQ(*got, wantQnap);
    EXPECT_EQ(qnap.commands().at(0),
              R"(for p in /share/*; do [ -d "$p" ] && printf '%s\000' "$p"; done; true)");
}

TEST(ListFolders, SubFoldersAfterTheRealPathCheckInShellOrder) {
    FakeRemote nas;
    // The first answer belongs to the real-path check, with one line for the share and one for the
    // folder, equal here because the share itself is listed. The second is the listing. Its text
    // "sh: noise", the name with a line break and the newline after the last NUL are dropped
    // without failing the call.
    nas.ok("/volume1/Film's\n/volume1/Film's\n")
        .ok(listing({"/volume1/Film's/gamma", "/volume1/Film's/Alpha", "sh: noise",
                     "/volume1/Film's/line\nbreak", "/volume1/Film's/beta"}) +
            "\n");
    auto got = qv::listFolders(qv::Context(), nas, qv::nasPlatform::ugreen, "/volume1/Film's");
    ASSERT_TRUE(got) << got.error().message();
    // The route sorts; the listing keeps the order of the output.
    const std::vector<qv::folder> want = {{"/volume1/Film's/gamma", "gamma"},
                                          {"/volume1/Film's/Alpha", "Alpha"},
                                          {"/volume1/Film's/beta", "beta"}};
    EXPECT_EQ(*got, want);
    ASSERT_EQ(nas.commands().size(), 2u);
    EXPECT_EQ(nas.commands()[1],
              "for p in '/volume1/Film'\"'\"'s'/*; do [ -d \"$p\" ] && printf '%s\\000' \"$p\"; "
              "done; true");
}

TEST(ListFolders, EmptyFolderIsAnEmptyList) {
    FakeRemote nas;
    // In an empty folder the pattern matches nothing, stays as literal text and fails the -d test,
    // so the script prints nothing. That has to be a success with no entries, not an error.
    nas.ok("/volume1/Filme\n/volume1/Filme/Leer\n").ok("");
    auto got = qv::listFolders(qv::Context(), nas, qv::nasPlatform::ugreen, "/volume1/Filme/Leer");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(got->empty());
}

TEST(ListFolders, FiveHundredPassFiveHundredAndOneDoNot) {
    // Makes n distinct valid sub-folders, f0 to f(n-1), each closed by a NUL as in listing().
    auto many = [](int n) {
        std::string out;
        for (int i = 0; i < n; ++i) {
            out += "/volume1/Filme/f" + std::to_string(i);
            out += '\0';
        }
        return out;
    };
    FakeRemote nas;
    nas.ok("/volume1/Filme\n/volume1/Filme\n").ok(many(500));
    auto got = qv::listFolders(qv::Context(), nas, qv::nasPlatform::ugreen, "/volume1/Filme");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->size(), 500u);

    FakeRemote more;
    // One entry over the limit refuses the whole listing; it is not cut down to the first 500.
    more.ok("/volume1/Filme\n/volume1/Filme\n").ok(many(501));
    got = qv::listFolders(qv::Context(), more, qv::nasPlatform::ugreen, "/volume1/Filme");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), kTooMany);

    // Refused pieces do not count towards the limit.
    FakeRemote mixed;
    // 502 pieces arrive but @eaDir and /volume01 are filtered out, so the limit is applied to the
    // 500 that remain.
    mixed.ok(many(500) + listing({"/volume1/@eaDir", "/volume01/x"}));
    got = qv::listFolders(qv::Context(), mixed, qv::nasPlatform::ugreen, "");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->size(), 500u);
}

TEST(ListFolders, RefusalsAndFailures) {
    // No answer is queued: the share rule has to refuse the path before anything is sent.
    FakeRemote none;
    auto got = qv::listFolders(qv::Context(), none, qv::nasPlatform::synology, "/volume1/docker");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), kForbidden);
    EXPECT_TRUE(none.commands().empty());

    FakeRemote outside;
    // The folder is a link that leads to another volume. The count of one command shows that the
    // listing is not sent once the real-path check has refused.
    outside.ok("/volume1/Filme\n/volume2/Serien/x\n");
    got = qv::listFolders(qv::Context(), outside, qv::nasPlatform::synology, "/volume1/Filme/Link");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), kOutside);
    EXPECT_EQ(outside.commands().size(), 1u);

    FakeRemote broken;
    broken.fails(2, "sh: syntax error");
    got = qv::listFolders(qv::Context(), broken, qv::nasPlatform::qnap, "");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), kListFailed);
}

struct CheckCase {
    const char* name;
    const char* platform;
    std::string path;
    // What the check's script prints: the real path of the share, then that of the chosen folder,
    // one per line.
    std::string output;
    std::string message;  // empty: accepted
};

TEST(CheckMedia, RealPathsMustStayInsideTheirShare) {
    // The first line has to be a share directly on a volume, and the second has to equal it or
    // continue it after a slash. "/volume1/Filme2" only shares the beginning of "/volume1/Filme"
    // and is refused. The comparison uses the real share, so one that moved from volume 1 to
    // volume 2 still passes. On qnap "/share/Multimedia" has to resolve to a data volume; left as
    // it is, it is refused. Anything but two lines is ambiguous.
    const CheckCase cases[] = {
        {"same", "synology", "/volume1/Filme", "/volume1/Filme\n/volume1/Filme\n", ""},
        {"below", "synology", "/volume1/Filme/A", "/volume1/Filme\n/volume1/Filme/A\n", ""},
        {"share_moved", "synology", "/volume1/Filme/A", "/volume2/Filme\n/volume2/Filme/A\n", ""},
        {"into_other_share", "synology", "/volume1/Filme/Link",
         "/volume1/Filme\n/volume1/Serien/x\n", kOutside},
        {"prefix_only", "synology", "/volume1/Filme/Link", "/volume1/Filme\n/volume1/Filme2\n",
         kOutside},
        {"root_off_volume", "ugreen", "/volume1/Filme", "/mnt/Filme\n/mnt/Filme\n", kOutside},
        {"root_volume0", "ugreen", "/volume1/Filme", "/volume0/Filme\n/volume0/Filme\n", kOutside},
        {"one_line", "ugreen", "/volume1/Filme", "/volume1/Filme\n", kAmbiguous},
        {"three_lines", "ugreen", "/volume1/Filme", "/a\n/volume1/Filme\n/volume1/Filme\n",
         kAmbiguous},
        {"qnap_link", "qnap", "/share/Multimedia/Filme",
         "/share/CACHEDEV1_DATA/Multimedia\n/share/CACHEDEV1_DATA/Multimedia/Filme\n", ""},
        {"qnap_zfs", "qnap", "/share/Multimedia",
         "/share/ZFS530_DATA/Multimedia\n/share/ZFS530_DATA/Multimedia\n", ""},
        {"qnap_two_down", "qnap", "/share/Deep",
         "/share/CACHEDEV1_DATA/a/Deep\n/share/CACHEDEV1_DATA/a/Deep\n", kOutside},
        {"qnap_unresolved", "qnap", "/share/Multimedia", "/share/Multimedia\n/share/Multimedia\n",
         kOutside},
        {"qnap_usb", "qnap", "/share/USBDisk1",
         "/share/external/USBDisk1\n/share/external/USBDisk1\n", kOutside},
    };
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRemote nas;
        nas.ok(c.output);
        auto got = qv::checkMedia(qv::Context(), nas, platformFor(c.platform), c.path);
        if (c.message.empty()) {
            EXPECT_TRUE(got) << got.error().message();
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message(), c.message);
        }
        // The verdict comes from a single command, both for accepted and for refused paths.
        EXPECT_EQ(nas.commands().size(), 1u);
    }
}

TEST(CheckMedia, ScriptQuotesPathAndShareRoot) {
    FakeRemote nas;
    nas.ok("/volume1/Film $x\n/volume1/Film $x/it's\n");
    ASSERT_TRUE(
        qv::checkMedia(qv::Context(), nas, qv::nasPlatform::ugreen, "/volume1/Film $x/it's"));
    // Both tests have to hold or the script exits with 1 before printing a path. A failing first
    // cd does not stop it: the second still prints, which leaves the single line of the "one_line"
    // case above. Inside single quotes $x stays literal.
    EXPECT_EQ(nas.commands().at(0),
              "[ -d '/volume1/Film $x/it'\"'\"'s' ] && [ -r '/volume1/Film $x/it'\"'\"'s' ] || "
              "exit 1\ncd '/volume1/Film $x' && pwd -P\ncd '/volume1/Film $x/it'\"'\"'s' && pwd "
              "-P");
}

TEST(CheckMedia, UnreadableAndInvalid) {
    FakeRemote nas;
    // A non-zero exit is reported as an unreadable folder, unlike output of the wrong shape, which
    // is ambiguous.
    nas.fails(1);
    auto got = qv::checkMedia(qv::Context(), nas, qv::nasPlatform::ugreen, "/volume1/Filme");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), kUnreadable);

    FakeRemote none;
    got = qv::checkMedia(qv::Context(), none, qv::nasPlatform::ugreen, "/volume1/Filme/");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), kInvalid);
    // An empty path is invalid here, although mediaPath accepts it and listFolders takes it as a
    // request for the shares.
    got = qv::checkMedia(qv::Context(), none, qv::nasPlatform::ugreen, "");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), kInvalid);
    EXPECT_TRUE(none.commands().empty());
}

TEST(CheckMedia, HugeOutputIsRefusedWithoutMatching) {
    FakeRemote nas;
    // The two lines are equal and name a folder on a volume, so their form is right. Each is over
    // a million characters long (1 << 20 plus the prefix), and the size alone has to lead to the
    // ambiguous message.
    const std::string root = "/volume1/" + std::string(1 << 20, 'a');
    nas.ok(root + "\n" + root + "\n");
    auto got = qv::checkMedia(qv::Context(), nas, qv::nasPlatform::ugreen, "/volume1/Filme");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), kAmbiguous);
}

}  // namespace

// A listing or folder check on a connection that is gone asks for a new one; any other failure
// keeps its own sentence.
TEST(ListFolders, ALostConnectionAsksToConnectAgain) {
    const std::string reconnect =
        "Medienordner konnten nicht gelesen werden: Die Verbindung zum NAS ist unterbrochen. Bitte "
        "neu verbinden.";
    struct Case {
        const char* what;
        std::string path;  // empty: the shares
        qv::RunResult answer;
        std::string message;
    };
    // A lost connection gives the same sentence at either step. For an ordinary failure the
    // sentence shows where it happened: the share listing reports that folders could not be read,
    // while a sub-folder already fails at the real-path check and is called unreadable.
    const Case cases[] = {
        {"shares, lost", "", lost(), reconnect},
        {"sub-folders, lost at the folder check", "/volume1/Filme", lost(), reconnect},
        {"shares, refused", "", failed("", 1), "Medienordner konnten nicht gelesen werden."},
        {"sub-folders, refused", "/volume1/Filme", failed("", 1),
         "Der gewählte Medienordner ist nicht lesbar."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeRemote nas;
        nas.on("", c.answer);
        auto got = qv::listFolders(qv::Context(), nas, qv::nasPlatform::ugreen, c.path);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), c.message);
        // Checked in both directions: the lost rows must carry the ConnectionLost kind and the
        // refused rows must not, so a caller can go by the kind without comparing texts.
        EXPECT_EQ(got.error().is(qv::ErrorKind::ConnectionLost), c.message == reconnect);
    }
}
