// Install root choice and checks, and the detection of existing installations.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/settings.hpp"
#include "core/shell.hpp"
#include "inspection/install_location.hpp"
#include "nas/folder_cli.hpp"
#include "support/fake_remote.hpp"
#include "support/local_shell.hpp"

namespace {

// Covers how an install root is chosen, verified and surveyed, by queuing shell answers in a
// FakeRemote and comparing results, message texts and, where it matters, the exact command sent.
// Answers are queued before the call in the order the code under test asks its questions, so
// changing that order breaks the tests. Tables drive most of it: a row holds the scripted output
// and the expected value or German sentence, with an empty message standing for success. The last
// suite instead runs the folder-chain check in real local shells on a temporary folder, and needs
// root because it changes owners and modes.
const std::string kContainerUnchecked = "Der Container-Speicherort konnte nicht geprüft werden.";
const std::string kContainerElsewhere = "Der Container-Ordner verweist auf ein unerwartetes Ziel.";
const std::string kVolumeUnchecked = "Das Datenvolume konnte nicht geprüft werden.";
const std::string kVolumeUnsupported = "Das Datenvolume wird noch nicht unterstützt.";
const std::string kRootUnsafe = "Der Installationsordner kann nicht sicher angelegt werden.";
const std::string kDockerElsewhere = "Der Docker-Ordner verweist auf ein unerwartetes Ziel.";
const std::string kListingFailed = "Vorhandene Installationen konnten nicht geprüft werden.";
// Taken from the production constant, so rewording it there needs no change here. The sentences
// above are literal copies and have to change together with the messages they are compared with.
const std::string kAlreadyInstalled = qv::kAlreadyInstalledMessage;

TEST(InstallRoot, DefaultPerPlatformAndFirstFolder) {
    struct Case {
        const char* platform;
        const char* movies;
        const char* series;
        const char* root;
    };
    // The film folder wins and the series folder is the fallback. On the volume platforms the
    // first path component gives the volume: "/volume12/Filme/Action" beside a series folder on
    // /volume1 gives "/volume12/docker/quorvia-helper". The qnap rows give the same root whichever
    // folder is set. With neither folder chosen the result is an empty string, not an error.
    const Case cases[] = {
        {"synology", "/volume1/Filme", "/volume2/Serien", "/volume1/docker/quorvia-helper"},
        {"synology", "", "/volume2/Serien", "/volume2/docker/quorvia-helper"},
        {"ugreen", "/volume2/Filme", "", "/volume2/docker/quorvia-helper"},
        {"ugreen", "/volume12/Filme/Action", "/volume1/Serien", "/volume12/docker/quorvia-helper"},
        {"qnap", "/share/Multimedia", "", "/share/Container/quorvia-helper"},
        {"qnap", "", "/share/Serien", "/share/Container/quorvia-helper"},
        {"ugreen", "", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(qv::installRoot(platformFor(c.platform), c.movies, c.series), c.root)
            << c.platform << " " << c.movies << " " << c.series;
    }
}

TEST(ResolveInstallRoot, OtherPlatformsNeedNoNas) {
    FakeRemote nas;
    qv::selection sel;
    // Only the series folder is set, so the root has to come from the fallback to /volume2. No
    // answer is queued, and the empty command list below shows that the choice is made from the
    // text of the path alone.
    sel.Series = "/volume2/Serien";
    auto got = qv::resolveInstallRoot(qv::Context(), nas, qv::nasPlatform::synology, sel);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "/volume2/docker/quorvia-helper");
    EXPECT_TRUE(nas.commands().empty());
}

TEST(ResolveInstallRoot, QnapContainerShareOrDataVolume) {
    // An if whose condition is false exits with 0 and prints nothing. Empty output therefore means
    // that there is no Container share, while a non-zero exit means that the question could not be
    // answered.
    const std::string probe = "if [ -d /share/Container ]; then cd /share/Container && pwd -P; fi";
    struct Case {
        const char* name;
        std::vector<std::string> outputs;  // answers of the commands, in order; "!" fails
        std::string want;                  // root or message
        bool ok;
    };
    // A real path has to lie exactly one level below a data volume.
    // "/share/CACHEDEV1_DATA/Container" passes; "/share/CACHEDEV1_DATA/x/Container" does not. When
    // the probe prints nothing or a bare newline, the second answer, the media share's real path,
    // decides: "/share/ZFS530_DATA/Multimedia" loses its last component and gives
    // "/share/ZFS530_DATA/QuorviaHelper/quorvia-helper". The final newline may be absent.
    const Case cases[] = {
        {"container_link",
         {"/share/CACHEDEV1_DATA/Container\n"},
         "/share/CACHEDEV1_DATA/Container/quorvia-helper",
         true},
        {"container_elsewhere", {"/share/external/Container\n"}, kContainerElsewhere, false},
        {"container_deeper", {"/share/CACHEDEV1_DATA/x/Container\n"}, kContainerElsewhere, false},
        {"probe_fails", {"!"}, kContainerUnchecked, false},
        {"data_volume",
         {"", "/share/CACHEDEV1_DATA/Multimedia\n"},
         "/share/CACHEDEV1_DATA/QuorviaHelper/quorvia-helper",
         true},
        {"zfs_volume",
         {"\n", "/share/ZFS530_DATA/Multimedia"},
         "/share/ZFS530_DATA/QuorviaHelper/quorvia-helper",
         true},
        {"usb_disk", {"", "/share/external/USBDisk1\n"}, kVolumeUnsupported, false},
        {"two_down", {"", "/share/CACHEDEV1_DATA/a/Multimedia\n"}, kVolumeUnsupported, false},
        {"not_share", {"", "/mnt/CACHEDEV1_DATA/Multimedia\n"}, kVolumeUnsupported, false},
        {"odd_volume", {"", "/share/CACHE-DEV_DATA/Multimedia\n"}, kVolumeUnsupported, false},
        {"cd_fails", {"", "!"}, kVolumeUnchecked, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRemote nas;
        for (const auto& out : c.outputs) {
            if (out == "!") {
                nas.fails(1);
            } else {
                nas.ok(out);
            }
        }
        // Two different shares are set so that the command check below can tell which of them was
        // resolved.
        qv::selection sel;
        sel.Movies = "/share/Multimedia/Filme";
        sel.Series = "/share/Other/Serien";
        auto got = qv::resolveInstallRoot(qv::Context(), nas, qv::nasPlatform::qnap, sel);
        if (c.ok) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(*got, c.want);
        } else {
            // ASSERT stops the test here, because the next line reads error(), which a successful
            // result does not have. Streaming the value shows the root that was wrongly accepted.
            ASSERT_FALSE(got) << *got;
            EXPECT_EQ(got.error().message(), c.want);
        }
        // As many commands as answers means that a case settled by the Container probe asks
        // nothing further. It also makes the index into the list below valid.
        ASSERT_EQ(nas.commands().size(), c.outputs.size());
        EXPECT_EQ(nas.commands()[0], probe);
        if (nas.commands().size() > 1) {
            // Only the share is resolved, not the folder inside it: "/share/Multimedia/Filme" is
            // cut to "/share/Multimedia".
            EXPECT_EQ(nas.commands()[1], "cd '/share/Multimedia' && pwd -P");
        }
    }
}

TEST(CheckInstallRoot, NearestAncestorMustStayOnItsVolume) {
    struct Case {
        const char* platform;
        const char* root;
        const char* output;  // nullptr: the command fails
        std::string message;
    };
    // The output is the real path of the nearest folder that exists above the root. It has to be
    // the root's parent or the volume itself: for "/volume1/docker/quorvia-helper" both
    // "/volume1/docker" and "/volume1" pass, while another volume, a deeper folder or "/" is
    // refused. On qnap plain "/share" is refused too, although it is an ancestor in the text of
    // the path. The message names the Docker or the Container folder depending on the platform.
    const Case cases[] = {
        {"synology", "/volume1/docker/quorvia-helper", "/volume1/docker\n", ""},
        {"synology", "/volume1/docker/quorvia-helper", "/volume1\n", ""},
        {"synology", "/volume1/docker/quorvia-helper", "/volume2/docker\n", kDockerElsewhere},
        {"synology", "/volume1/docker/quorvia-helper", "/volume1/docker/x\n", kDockerElsewhere},
        {"synology", "/volume1/docker/quorvia-helper", "/\n", kDockerElsewhere},
        {"synology", "/volume1/docker/quorvia-helper", nullptr, kRootUnsafe},
        {"qnap", "/share/CACHEDEV1_DATA/Container/quorvia-helper",
         "/share/CACHEDEV1_DATA/Container\n", ""},
        {"qnap", "/share/CACHEDEV1_DATA/QuorviaHelper/quorvia-helper",
         "/share/CACHEDEV1_DATA/QuorviaHelper\n", ""},
        {"qnap", "/share/CACHEDEV1_DATA/QuorviaHelper/quorvia-helper", "/share/CACHEDEV1_DATA\n",
         ""},
        {"qnap", "/share/CACHEDEV1_DATA/QuorviaHelper/quorvia-helper",
         "/share/CACHEDEV1_DATA/Other\n", kContainerElsewhere},
        {"qnap", "/share/Container/quorvia-helper", "/share\n", kContainerElsewhere},
        {"qnap", "/share/Container/quorvia-helper", nullptr, kRootUnsafe},
    };
    for (const Case& c : cases) {
        // A null output is shown as "-", since building a std::string from a null pointer is
        // undefined behaviour.
        SCOPED_TRACE(std::string(c.platform) + " " + c.root + " " + (c.output ? c.output : "-"));
        FakeRemote nas;
        if (c.output) {
            nas.ok(c.output);
        } else {
            nas.fails(1);
        }
        auto got = qv::checkInstallRoot(qv::Context(), nas, platformFor(c.platform), c.root);
        if (c.message.empty()) {
            EXPECT_TRUE(got) << got.error().message();
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message(), c.message);
        }
    }

    // Pins the script itself. The search starts at the root's parent and cuts one component per
    // round: "/volume1/docker", then "/volume1", then an empty string, where the guard exits with
    // 1 instead of looping for ever. pwd -P then prints the path with its links resolved, which is
    // what the rows above compare.
    FakeRemote nas;
    nas.ok("/volume1\n");
    ASSERT_TRUE(qv::checkInstallRoot(qv::Context(), nas, qv::nasPlatform::ugreen,
                                     "/volume1/docker/quorvia-helper"));
    EXPECT_EQ(nas.commands().at(0),
              "p='/volume1/docker'; while [ ! -e \"$p\" ]; do p=${p%/*}; [ -n \"$p\" ] || exit 1; "
              "done; cd \"$p\" && pwd -P");
}

// The refusals of a first installation: the install root there, the product's name, the helper
// port published. A root that exists gets no mark in these cases, so it is not continued.
TEST(SurveyExisting, FolderProductNameOrHelperPort) {
    struct Case {
        const char* name;
        const char* output;  // nullptr: the listing fails
        std::string message;
    };
    // The folder test prints "exists" without a newline, so the container listing follows
    // directly: "existsplex ..." is an existing folder plus a container named plex. In
    // "exists_later" the word is not at the start and is just a name. Product names match in any
    // letter case and inside longer names. For ports only the whole published number before the
    // arrow counts, so neither 19487->80 nor 8080->9487 is a conflict for 9487.
    const Case cases[] = {
        {"nothing", "plex 0.0.0.0:32400->32400/tcp\nhomeassistant \n", ""},
        {"empty", "", ""},
        {"folder", "exists", kAlreadyInstalled},
        {"folder_and_containers", "existsplex 0.0.0.0:32400->32400/tcp\n", kAlreadyInstalled},
        {"stopped_named", "Quorvia-Helper \n", kAlreadyInstalled},
        {"name_inside", "my-QUORVIA_old 0.0.0.0:1234->80/tcp\n", kAlreadyInstalled},
        {"port_ipv4", "web 0.0.0.0:9487->80/tcp\n", kAlreadyInstalled},
        {"port_ipv6", "web [::]:9487->80/tcp\n", kAlreadyInstalled},
        {"port_longer", "web 0.0.0.0:19487->80/tcp, [::]:19487->80/tcp\n", ""},
        {"container_port_only", "web 0.0.0.0:8080->9487/tcp\n", ""},
        {"exposed_only", "web 9487/tcp\n", ""},
        {"exists_later", "web x\nexists\n", ""},
        {"listing_fails", nullptr, kListingFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRemote nas;
        if (c.output) {
            nas.ok(c.output);
            // A root that exists leads to a second question, the mark probe, which needs its own
            // answer. Its empty output says that there is no valid mark, so the folder is refused.
            if (std::string_view(c.output).starts_with("exists"))
                nas.ok("");  // the mark probe: no mark of this installer
        } else {
            // The daemon's text goes in as the error output, yet the expected message is the
            // general listing sentence.
            nas.fails(1, "Cannot connect to the Docker daemon");
        }
        auto got = qv::surveyExisting(qv::Context(), connectedTo(nas),
                                      "/volume1/docker/quorvia-helper", 9487);
        if (c.message.empty()) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(got->kind, qv::existingKind::none);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message(), c.message);
        }
    }

    // Pins the quoting. An apostrophe closes the single quotes, stands in double quotes and opens
    // them again; the Docker path is quoted as well, since it may contain a space. The -L beside
    // -e catches a link whose target is missing, for which -e is false. The newline before the
    // listing makes it run whether or not the folder exists.
    FakeRemote nas;
    nas.ok("");
    ASSERT_TRUE(qv::surveyExisting(qv::Context(),
                                   connectedTo(nas, qv::nasPlatform::qnap, "/opt/my docker"),
                                   "/share/a'b/quorvia-helper", 1));
    EXPECT_EQ(nas.commands().at(0),
              "if [ -e '/share/a'\"'\"'b/quorvia-helper' ] || [ -L "
              "'/share/a'\"'\"'b/quorvia-helper' ]; then printf exists; fi\n'/opt/my docker' ps -a "
              "--format '{{.Names}} {{.Ports}}'");
}

// The check that lets a run continue only its own unfinished install root. The answers are the
// three listings in order: install root and containers, the root's mark, the containers' labels.
TEST(SurveyExisting, ContinuesOnlyItsOwnUnfinishedRoot) {
    const std::string root = "/volume1/docker/quorvia-helper";
    // Built by the function that produces the mark, so these cases also show that what it writes
    // is accepted when read back.
    const std::string mark = qv::unfinishedMarkContent("sha256:" + std::string(64, 'a'));
    const std::string key(qv::settings::installerLabel);
    // The label listing's line for a container of this installer: its name, a space and the
    // label's value, which here is the version.
    const std::string ours = "quorvia-helper " + std::string(qv::settings::version) + "\n";
    struct Case {
        const char* name;
        std::vector<const char*> outputs;  // in order; "!" fails
        std::string markText;              // the mark probe's answer after "mark\n", if asked
        std::string message;               // empty: continued (or a first installation)
        bool unfinished;
        bool leftover;
        bool holdsPort = false;  // the leftover publishes the helper port
    };
    const std::string otherLabel = "installer=com.example.other\nversion=1\nimage=x\n";
    // A valid mark alone is not enough. The run continues only if every container that conflicts
    // by name or port carries the label: "web" on port 9487, an unlabelled quorvia-helper, or
    // quorvia-old beside the labelled one still refuses. The leftover's port counts by its
    // published side, so 9487->9487 holds the helper port and 9000->9487 does not. A probe that
    // fails gives the listing message, never "already installed".
    const Case cases[] = {
        {"first installation", {"plex 0.0.0.0:32400->32400/tcp\n"}, "", "", false, false},
        {"own unfinished, no container", {"exists", "mark\n", ""}, mark, "", true, false},
        {"own unfinished, its container holds the port",
         {"existsquorvia-helper 0.0.0.0:9487->9487/tcp, :::9487->9487/tcp\n", "mark\n", "L"},
         mark,
         "",
         true,
         true,
         true},
        {"own unfinished, its container publishes another port",
         {"existsquorvia-helper 0.0.0.0:9000->9487/tcp\n", "mark\n", "L"},
         mark,
         "",
         true,
         true,
         false},
        {"own unfinished, another container on the port",
         {"existsweb 0.0.0.0:9487->80/tcp\n", "mark\n", ""},
         mark,
         kAlreadyInstalled,
         false,
         false},
        {"own unfinished, a helper container without the label",
         {"existsquorvia-helper \n", "mark\n", "quorvia-helper \n"},
         mark,
         kAlreadyInstalled,
         false,
         false},
        {"own unfinished, another product-named container",
         {"existsquorvia-helper \nquorvia-old \n", "mark\n", "L"},
         mark,
         kAlreadyInstalled,
         false,
         false},
        // A folder without the mark: the user's own, another tool's, or a complete installation.
        // The probe also prints nothing when the root or mark is a link, not a folder or regular
        // file, or not owned by root.
        {"folder without a valid mark", {"exists", "", ""}, "", kAlreadyInstalled, false, false},
        {"mark of another installer",
         {"exists", "mark\n", ""},
         otherLabel,
         kAlreadyInstalled,
         false,
         false},
        {"empty mark", {"exists", "mark\n", ""}, "", kAlreadyInstalled, false, false},
        {"mark probe fails", {"exists", "!", ""}, "", kListingFailed, false, false},
        {"label listing fails", {"exists", "mark\n", "!"}, mark, kListingFailed, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRemote nas;
        for (std::size_t i = 0; i < c.outputs.size(); ++i) {
            std::string out = c.outputs[i];
            if (out == "!") {
                nas.fails(1, "Cannot connect to the Docker daemon");
                continue;
            }
            // The table's short forms are expanded by position: the second answer gets the row's
            // mark text after "mark\n", and "L" in third place becomes the labelled container
            // line. An empty third answer stays empty and means that no container has the label.
            if (i == 1 && out == "mark\n")
                out += c.markText;
            if (i == 2 && out == "L")
                out = ours;
            nas.ok(out);
        }
        auto got = qv::surveyExisting(qv::Context(), connectedTo(nas), root, 9487);
        if (!c.message.empty()) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message(), c.message);
        } else {
            ASSERT_TRUE(got) << got.error().message();
            // Compared as a boolean, so the first-installation row passes with false while the
            // continued rows need the unfinished kind.
            EXPECT_EQ(got->kind == qv::existingKind::unfinished, c.unfinished);
            EXPECT_EQ(got->leftoverContainer, c.leftover);
            EXPECT_EQ(got->leftoverHoldsPort, c.holdsPort);
            if (c.unfinished) {
                // The returned mark is the file's text alone, without the "mark" line that the
                // probe prints before it.
                EXPECT_EQ(got->mark, mark);
            }
        }
        // Every listing only reads.
        for (const auto& command : nas.commands()) {
            EXPECT_EQ(command.find("mkdir"), std::string::npos) << command;
            // The space after rm matters: "--format" in the container listings contains the
            // letters "rm" and would match without it.
            EXPECT_EQ(command.find("rm "), std::string::npos) << command;
            EXPECT_EQ(command.find(" > "), std::string::npos) << command;
        }
    }

    // The probe asks for a root-owned folder that is no link and a root-owned regular file in it
    // that is no link, every path quoted.
    FakeRemote nas;
    nas.ok("exists").ok("mark\n" + mark).ok(ours);
    ASSERT_TRUE(
        qv::surveyExisting(qv::Context(), connectedTo(nas), "/share/a'b/quorvia-helper", 1));
    const std::string r = qv::shellQuote("/share/a'b/quorvia-helper");
    const std::string m = qv::shellQuote("/share/a'b/quorvia-helper/.quorvia-setup-unfinished");
    // The tests -d, -f and -O follow links, so the root and the mark each need their own ! -L. The
    // word "mark" is printed before the file's content, which keeps an empty mark file apart from
    // no mark at all.
    EXPECT_EQ(nas.commands().at(1), "if [ -d " + r + " ] && [ ! -L " + r + " ] && [ -O " + r +
                                        " ] && [ -f " + m + " ] && [ ! -L " + m + " ] && [ -O " +
                                        m + " ]; then printf 'mark\\n'; cat " + m + "; fi");
    EXPECT_EQ(nas.commands().at(2), qv::commandArgs({"/usr/bin/docker", "ps", "-a", "--format",
                                                     "{{.Names}} {{.Label \"" + key + "\"}}"}));
}

// A round trip shows that a freshly built mark is recognised. The refused texts then break the
// form in one place at a time: no final newline, a longer label, an empty version, a fourth line.
// Recognition therefore covers the whole text and not just its beginning.
TEST(UnfinishedMark, OwnMarkOnly) {
    const std::string label(qv::settings::installerLabel);
    EXPECT_TRUE(qv::isOwnUnfinishedMark(qv::unfinishedMarkContent("quorvia-helper:0.8.8")));
    EXPECT_FALSE(qv::isOwnUnfinishedMark(""));
    EXPECT_FALSE(qv::isOwnUnfinishedMark("installer=" + label + "\nversion=0.4.4\nimage=x"));
    EXPECT_FALSE(qv::isOwnUnfinishedMark("installer=" + label + "x\nversion=0.4.4\nimage=x\n"));
    EXPECT_FALSE(qv::isOwnUnfinishedMark("installer=" + label + "\nversion=\nimage=x\n"));
    EXPECT_FALSE(qv::isOwnUnfinishedMark("installer=" + label + "\nversion=1\nimage=x\nextra=1\n"));
    // The mark holds no secret: label, version and image identity only.
    EXPECT_EQ(qv::unfinishedMarkContent("sha256:ab"),
              "installer=" + label + "\nversion=" + std::string(qv::settings::version) +
                  "\nimage=sha256:ab\n");
}

}  // namespace

namespace {

namespace fs = std::filesystem;

// The folders on the install root's way, in real shells: only root may change each of them, or
// one that others may write to has the sticky bit. A link on the way counts by where it leads.
class RootOnlyChainInShells : public testing::TestWithParam<qvtest::localShell> {
  protected:
    // GTEST_SKIP here keeps the test body from running, but TearDown still runs, so it has to cope
    // with a folder that was never made.
    void SetUp() override {
        if (!fs::exists(GetParam().argv.front()))
            GTEST_SKIP() << GetParam().argv.front() << " is not installed";
        if (::geteuid() != 0)
            GTEST_SKIP() << "the folders must be root's, as a NAS's shares are";
        // mkdtemp writes the final name into this buffer, so it must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/qv-chain-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // mkdtemp creates the folder with mode 0700. Opening it to 0755 lets others read and enter
        // it, while writing stays with its owner, root.
        ASSERT_EQ(::chmod(tmpl, 0755), 0);
    }
    void TearDown() override {
        if (!dir_.empty())
            fs::remove_all(dir_);
    }
    // Empty until SetUp has made the folder, which is how TearDown knows whether there is anything
    // to remove.
    fs::path dir_;
};

TEST_P(RootOnlyChainInShells, OnlyFoldersThatRootAloneMayChangePass) {
    const std::string shared =
        "Den Ordner für den Helper können auf diesem NAS auch Konten ohne Administratorrechte "
        "verändern; bitte die Schreibrechte der Freigabe auf Administratoren beschränken und die "
        "Installation danach erneut starten.";
    struct Case {
        const char* what;
        mode_t mode;         // of the share folder (the install root's parent)
        uid_t owner;         // of the share folder
        bool viaLink;        // the share is reached through a link from a root-only folder
        bool missingParent;  // the share folder does not exist yet; its volume counts
        std::string message;
    };
    // Group write (0775) or write for others (0757) is enough for a refusal, and so is an owner
    // other than root, even with 0755. With the sticky bit, 01777 passes, because there users
    // cannot rename or delete entries they do not own. In the link row the volume is root's alone,
    // but the link's target is 0777 and decides the result.
    const Case cases[] = {
        {"root's, only root writes", 0755, 0, false, false, ""},
        {"root's, group may write", 0775, 0, false, false, shared},
        {"root's, others may write", 0757, 0, false, false, shared},
        {"root's, everyone writes, sticky", 01777, 0, false, false, ""},
        {"a family member's", 0755, 1026, false, false, shared},
        {"reached through a link", 0777, 0, true, false, shared},
        {"not there yet, volume root's", 0755, 0, false, true, ""},
        {"not there yet, volume open to all", 0777, 0, false, true, shared},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path volume = dir_ / "volume1";
        // Each case starts from an empty tree. remove_all deletes a link without following it, so
        // the link's target under "elsewhere" has to be removed separately.
        fs::remove_all(volume);
        fs::remove_all(dir_ / "elsewhere");
        fs::create_directories(volume);
        fs::path share = volume / "docker";
        // The folder that gets the row's mode and owner: normally the share, the volume when the
        // share is missing, or the link's target when the share is a link.
        fs::path made = c.missingParent ? volume : share;
        if (c.viaLink) {
            made = dir_ / "elsewhere" / "docker";
            fs::create_directories(made);
            fs::create_directory_symlink(made, share);
        } else if (!c.missingParent) {
            fs::create_directory(share);
        }
        // The mode is set after creation because the umask may take bits away from a new folder;
        // 0777 or 0775 could not be relied on otherwise.
        ASSERT_EQ(::chmod(made.c_str(), c.mode), 0);
        ASSERT_EQ(::chown(made.c_str(), c.owner, 0), 0);
        qvtest::localRemote shell(GetParam());
        // The quorvia-helper folder is not created in any case, so the check has to handle an
        // install root that does not exist yet.
        const qv::Status st =
            qv::checkRootOnlyChain({}, shell, (share / "quorvia-helper").string());
        EXPECT_EQ(st ? "" : st.error().message(), c.message);
        // The same test in the extraction's form, from the share folder itself.
        if (!c.missingParent) {
            // cd -P enters the real folder behind a link, so the test starts at the target. A
            // missing share is left out because there would be nothing to enter.
            const auto [status, out] =
                qvtest::runLocally(GetParam(), "(cd -P " + qv::shellQuote(share.string()) + " && " +
                                                   qv::folderCli::rootOnlyChain() + ")");
            // Exit status 3 is the chain test's own refusal; comparing the exact number keeps some
            // other shell failure from passing as one.
            EXPECT_EQ(status, c.message.empty() ? 0 : 3) << out;
        }
    }
}

// Runs the suite once per local shell. googletest builds the test names from this string, so a
// shell's name has to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Shells, RootOnlyChainInShells, testing::ValuesIn(qvtest::localShells()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
