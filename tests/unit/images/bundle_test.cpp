// The image manifest's rules, the image folder beside the executable or in the installed layout,
// and the NAS processor names.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/embedded.hpp"
#include "core/hex.hpp"
#include "core/settings.hpp"
#include "images/image_bundle.hpp"
#include "images/verified_image.hpp"
#include "support/image_files.hpp"

namespace {

using nlohmann::ordered_json;
using qv::BundleLoad;

// The payload that the valid manifest's digest is made from. A row passes the digest rule only
// while the payload given to the loader hashes to the manifest's helperPayloadSHA256, so changing
// either side alone must end in kMismatch.
const std::string kPayload = "helper payload bytes";
// Expected for text that cannot be decoded and for a record that breaks a rule. The three messages
// are compared word for word, so a change of wording in the loader has to be made here too.
const std::string kInvalid = "Das Installer-Paket enthält ungültige Image-Metadaten.";
// Expected when the prebuilt switch is on but the image list is empty or absent.
const std::string kMissing =
    "Das fertige Helper-Image fehlt im Installer-Paket. Bitte das vollständige Paket erneut "
    "herunterladen.";
// Expected when the schema is not 1 or the payload's digest differs from the manifest's.
const std::string kMismatch =
    "Helper-Image und Installer-Konfiguration passen nicht zusammen. Bitte ein vollständiges Paket "
    "verwenden.";

// One record that passes every rule. The digests are 64 lower-case hex characters, and the letters
// differ between the architectures (a and b for amd64, d and c otherwise), so records that get
// mixed up would not compare equal.
ordered_json record(const std::string& arch) {
    return {{"architecture", arch},
            {"bytes", 480953990},
            {"file", "helper-linux-" + arch + ".tar.gz"},
            {"imageID", "sha256:" + std::string(64, arch == "amd64" ? 'b' : 'c')},
            {"sha256", std::string(64, arch == "amd64" ? 'a' : 'd')}};
}

// The starting point for the table below. Each row edits a fresh copy, so a row's outcome comes
// only from its own edit, its payload and its switch.
ordered_json validManifest() {
    return {{"schema", 1},
            {"images", ordered_json::array({record("amd64")})},
            {"helperPayloadSHA256", qv::sha256Hex(kPayload)}};
}

// None means neither a bundle nor an error: the image list is empty and the switch is off, so
// there is nothing to load and nothing to complain about.
enum class Outcome { Bundle, None, Failure };

// The rows fill this struct by position, so the order of the fields matters. A new field belongs
// at the end with a default, or every row has to change.
struct ManifestCase {
    // Becomes part of the test's name, so it must be unique within the table and use only letters,
    // digits and underscores, as GoogleTest requires.
    const char* name;
    std::function<void(ordered_json&)> change;
    bool prebuiltSwitch;
    Outcome outcome;
    std::string message;  // for Failure
    // Left at its default, this matches the digest in the manifest. Only the row with the changed
    // byte sets its own.
    std::string payload = kPayload;
};

class ManifestRules : public testing::TestWithParam<ManifestCase> {};

// Applies the row's edit, serialises the manifest and loads it with a stand-alone path lookup, so
// the rules are tested without the real executable or its embedded data.
TEST_P(ManifestRules, GiveTheirOutcome) {
    const auto& c = GetParam();
    ordered_json m = validManifest();
    c.change(m);
    // Counts how often the loader asks for the executable's path. It must stay 0 unless a bundle
    // is due, which shows that the manifest is judged first.
    int exeCalls = 0;
    BundleLoad load = qv::loadImageBundleFrom(m.dump(), c.payload, c.prebuiltSwitch, [&] {
        ++exeCalls;
        return qv::Result<std::string>("/opt/tools/assistant");
    });
    switch (c.outcome) {
        case Outcome::Bundle:
            // The error is checked before the bundle so that a failing row prints the loader's
            // message. Both checks are ASSERT because the lines after them dereference the bundle.
            ASSERT_FALSE(load.error) << load.error->message();
            ASSERT_TRUE(load.bundle);
            EXPECT_EQ(load.bundle->root, "/opt/tools/helper-images");
            EXPECT_FALSE(load.bundle->prepare);
            break;
        case Outcome::None:
            EXPECT_FALSE(load.bundle);
            EXPECT_FALSE(load.error);
            EXPECT_EQ(exeCalls, 0);
            break;
        case Outcome::Failure:
            EXPECT_FALSE(load.bundle);
            ASSERT_TRUE(load.error);
            EXPECT_EQ(load.error->message(), c.message);
            EXPECT_EQ(exeCalls, 0) << "the image folder is looked for only after every rule";
            break;
    }
}

// Adds a second, valid record. It is named because two rows use it: one to accept two
// architectures, the other to spoil the second record.
const auto both = [](ordered_json& m) { m["images"].push_back(record("arm64")); };

INSTANTIATE_TEST_SUITE_P(
    Table, ManifestRules,
    testing::Values(
        ManifestCase{"Valid", [](ordered_json&) {}, true, Outcome::Bundle, ""},
        ManifestCase{"TwoArchitectures", both, false, Outcome::Bundle, ""},
        ManifestCase{"EmptyListSwitchOffIgnoresSchemaAndDigest",
                     [](ordered_json& m) {
                         // An empty list with the switch off settles the outcome before anything
                         // else is judged. The wrong schema and digest set next would otherwise
                         // give kMismatch.
                         m["images"] = ordered_json::array();
                         m["schema"] = 7;
                         m["helperPayloadSHA256"] = "wrong";
                     },
                     false, Outcome::None, ""},
        ManifestCase{"EmptyListSwitchOn",
                     [](ordered_json& m) { m["images"] = ordered_json::array(); }, true,
                     Outcome::Failure, kMissing},
        ManifestCase{"MissingListSwitchOn", [](ordered_json& m) { m.erase("images"); }, true,
                     Outcome::Failure, kMissing},
        ManifestCase{"Schema2", [](ordered_json& m) { m["schema"] = 2; }, true, Outcome::Failure,
                     kMismatch},
        ManifestCase{"PayloadChangedByOneByte", [](ordered_json&) {}, true, Outcome::Failure,
                     kMismatch, "helper payload bytez"},
        ManifestCase{"PayloadDigestUpperCase",
                     [](ordered_json& m) {
                         // The same digest in capitals must be refused: the comparison is by exact
                         // text, not by the value of the hex digits.
                         std::string d = m["helperPayloadSHA256"];
                         for (auto& ch : d)
                             ch = static_cast<char>(std::toupper(ch));
                         m["helperPayloadSHA256"] = d;
                     },
                     true, Outcome::Failure, kMismatch},
        ManifestCase{"SchemaCheckedBeforeRecords",
                     [](ordered_json& m) {
                         // Two faults at once show the order of the checks. The expected kMismatch
                         // belongs to the schema; if the records were judged first, the
                         // architecture would give kInvalid.
                         m["schema"] = 2;
                         m["images"][0]["architecture"] = "x86_64";
                     },
                     true, Outcome::Failure, kMismatch},
        ManifestCase{"DuplicateArchitecture",
                     [](ordered_json& m) { m["images"].push_back(record("amd64")); }, true,
                     Outcome::Failure, kInvalid},
        ManifestCase{"ArchitectureX86_64",
                     [](ordered_json& m) { m["images"][0]["architecture"] = "x86_64"; }, true,
                     Outcome::Failure, kInvalid},
        ManifestCase{"ArchitectureUpperCase",
                     [](ordered_json& m) { m["images"][0]["architecture"] = "AMD64"; }, true,
                     Outcome::Failure, kInvalid},
        ManifestCase{
            "FileWithFolder",
            [](ordered_json& m) { m["images"][0]["file"] = "images/helper-linux-amd64.tar.gz"; },
            true, Outcome::Failure, kInvalid},
        ManifestCase{"FileEmpty", [](ordered_json& m) { m["images"][0]["file"] = ""; }, true,
                     Outcome::Failure, kInvalid},
        ManifestCase{"FileTgz",
                     [](ordered_json& m) { m["images"][0]["file"] = "helper-linux-amd64.tgz"; },
                     true, Outcome::Failure, kInvalid},
        ManifestCase{"Sha256UpperCase",
                     [](ordered_json& m) { m["images"][0]["sha256"] = std::string(64, 'A'); }, true,
                     Outcome::Failure, kInvalid},
        ManifestCase{"Sha256Short",
                     [](ordered_json& m) { m["images"][0]["sha256"] = std::string(63, 'a'); }, true,
                     Outcome::Failure, kInvalid},
        ManifestCase{"BytesZero", [](ordered_json& m) { m["images"][0]["bytes"] = 0; }, true,
                     Outcome::Failure, kInvalid},
        ManifestCase{"BytesMissing", [](ordered_json& m) { m["images"][0].erase("bytes"); }, true,
                     Outcome::Failure, kInvalid},
        ManifestCase{"ImageIdWithoutPrefix",
                     [](ordered_json& m) { m["images"][0]["imageID"] = std::string(64, 'b'); },
                     true, Outcome::Failure, kInvalid},
        ManifestCase{
            "ImageIdUpperCaseDigest",
            [](ordered_json& m) { m["images"][0]["imageID"] = "sha256:" + std::string(64, 'B'); },
            true, Outcome::Failure, kInvalid},
        ManifestCase{"SecondRecordInvalid",
                     [](ordered_json& m) {
                         // The first record stays valid and only index 1, the arm64 one, is
                         // broken, so a loader that stopped after the first record would fail this
                         // row.
                         both(m);
                         m["images"][1]["bytes"] = -5;
                     },
                     true, Outcome::Failure, kInvalid},
        ManifestCase{"UnknownKeysIgnored",
                     [](ordered_json& m) {
                         // Unknown keys are added both at the top level and inside a record, the
                         // second with an array as its value, so neither place may reject what it
                         // does not know.
                         m["comment"] = "built by the release";
                         m["images"][0]["note"] = ordered_json::array({1, 2});
                     },
                     true, Outcome::Bundle, ""},
        ManifestCase{"WrongTypeIsDecodingFailure", [](ordered_json& m) { m["schema"] = "1"; }, true,
                     Outcome::Failure, kInvalid},
        ManifestCase{"FractionalNumberIsDecodingFailure",
                     [](ordered_json& m) { m["images"][0]["bytes"] = 10.5; }, true,
                     Outcome::Failure, kInvalid},
        ManifestCase{"ListOfTextIsDecodingFailure",
                     [](ordered_json& m) { m["images"] = ordered_json::array({"amd64"}); }, true,
                     Outcome::Failure, kInvalid}),
    [](const testing::TestParamInfo<ManifestCase>& info) { return info.param.name; });

// The records stand with arm64 before amd64, so a loader that sorted them by name would fail the
// checks by index.
TEST(Manifest, KeysMatchWithoutRegardToLetterCaseAndKeepOrder) {
    // The raw string is closed and reopened wherever a computed digest has to be inserted. The key
    // spellings differ between the two records on purpose.
    std::string text = R"({"SCHEMA": 1, "Images": [
        {"ARCHITECTURE": "arm64", "Bytes": 7, "FILE": "a.tar.gz",
         "imageid": "sha256:)" +
                       std::string(64, 'c') + R"(", "Sha256": ")" + std::string(64, 'd') + R"("},
        {"architecture": "amd64", "bytes": 9, "file": "b.tar.gz",
         "imageID": "sha256:)" +
                       std::string(64, 'e') + R"(", "sha256": ")" + std::string(64, 'f') + R"("}],
        "HELPERPAYLOADsha256": ")" +
                       qv::sha256Hex(kPayload) + R"("})";
    BundleLoad load = qv::loadImageBundleFrom(text, kPayload, true, [] {
        return qv::Result<std::string>("/Applications/Some.app/Contents/MacOS/assistant");
    });
    ASSERT_FALSE(load.error) << load.error->message();
    ASSERT_TRUE(load.bundle);
    // The executable lies in a folder named MacOS, so the images belong in the neighbouring
    // Resources folder rather than beside the executable.
    EXPECT_EQ(load.bundle->root, "/Applications/Some.app/Contents/Resources/helper-images");
    ASSERT_EQ(load.bundle->records.size(), 2u);
    // The struct's order is architecture, file, digest, bytes, image ID, which is not the order of
    // the keys in the text. The outer parentheses keep the macro from splitting its arguments at
    // the commas inside the braces.
    EXPECT_EQ(load.bundle->records[0], (qv::imageRecord{"arm64", "a.tar.gz", std::string(64, 'd'),
                                                        7, "sha256:" + std::string(64, 'c')}));
    EXPECT_EQ(load.bundle->records[1].Architecture, "amd64");
    EXPECT_EQ(load.bundle->records[1].Bytes, 9);
}

TEST(Manifest, UndecodableTextIsInvalidMetadata) {
    // The switch is off here, which excuses an empty list but not text that fails to decode. The
    // samples are empty text, a cut object, an array, a list of the wrong type and a bare string.
    for (std::string text : {"", "{", "[]", "{\"images\": {}}", "\"text\""}) {
        BundleLoad load = qv::loadImageBundleFrom(text, kPayload, false,
                                                  [] { return qv::Result<std::string>("/x/y"); });
        ASSERT_TRUE(load.error) << text;
        EXPECT_EQ(load.error->message(), kInvalid) << text;
        EXPECT_FALSE(load.bundle);
    }
}

TEST(Manifest, ExecutablePathErrorIsPassedOnUnchanged) {
    // The manifest is valid, so the loader gets as far as asking for the path, and the lookup's
    // own error must come back with both its text and its errno.
    BundleLoad load = qv::loadImageBundleFrom(validManifest().dump(), kPayload, true, [] {
        return qv::Result<std::string>(
            std::unexpected(qv::Error::system(ENOENT, "readlink /proc/self/exe: gone")));
    });
    EXPECT_FALSE(load.bundle);
    ASSERT_TRUE(load.error);
    EXPECT_EQ(load.error->message(), "readlink /proc/self/exe: gone");
    EXPECT_EQ(load.error->systemError(), ENOENT);
}

// The build's own release files: the embedded payload matches the embedded manifest.
TEST(Manifest, EmbeddedReleaseFilesFormAValidBundle) {
    BundleLoad load = qv::loadImageBundle();
    ASSERT_FALSE(load.error) << load.error->message();
    // With the switch on, a build without images must fail. With it off, having no bundle is
    // acceptable and the test ends at the early return, before the bundle is dereferenced.
    if (qv::settings::switchOn(qv::settings::prebuiltImageSwitch)) {
        ASSERT_TRUE(load.bundle);
    }
    if (!load.bundle)
        return;
    auto exe = qv::resolvedExecutablePath();
    ASSERT_TRUE(exe);
    // Expects the folder beside this test program, so the check assumes that the program runs
    // neither from an app bundle nor from an installed layout.
    EXPECT_EQ(load.bundle->root, qvtest::fs::path(*exe).parent_path() / "helper-images");
    EXPECT_FALSE(load.bundle->records.empty());
}

// The folder is worked out from the path's text alone. Only a parent folder named exactly MacOS is
// swapped for Resources: macos and MacOSX do not count, while /MacOS/assistant does, even without
// an .app around it.
TEST(ImageFolder, FollowsTheExecutable) {
    struct Case {
        const char* exe;
        const char* folder;
    } cases[] = {
        {"/Applications/Some.app/Contents/MacOS/assistant",
         "/Applications/Some.app/Contents/Resources/helper-images"},
        {"/opt/tools/assistant", "/opt/tools/helper-images"},
        {"/opt/macos/assistant", "/opt/macos/helper-images"},
        {"/opt/MacOSX/assistant", "/opt/MacOSX/helper-images"},
        {"/MacOS/assistant", "/Resources/helper-images"},
        {"/assistant", "/helper-images"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qv::imageFolderFor(c.exe), c.folder) << c.exe;
}

TEST(ImageFolder, SymbolicLinkToTheExecutableIsResolved) {
    qvtest::ScratchDir dir;
    qvtest::fs::create_directories(dir.path() / "opt/tools");
    qvtest::fs::create_directories(dir.path() / "usr/local/bin");
    qvtest::writeFile(dir / "opt/tools/assistant", "binary");
    // The link sits in another folder than its target, so the result shows which of the two was
    // followed: opt/tools is right, usr/local/bin would be wrong.
    qvtest::fs::create_symlink(dir.path() / "opt/tools/assistant",
                               dir.path() / "usr/local/bin/assistant");
    auto resolved = qv::resolveLinks(dir / "usr/local/bin/assistant");
    ASSERT_TRUE(resolved) << resolved.error().message();
    // The scratch folder's own path may run through a link, so the expected path is made canonical
    // as well before the texts are compared.
    auto real = qvtest::fs::canonical(dir.path());
    EXPECT_EQ(qv::imageFolderFor(*resolved), (real / "opt/tools/helper-images").string());

    // A path that does not exist is an error carrying ENOENT, not a path handed back unresolved.
    auto missing = qv::resolveLinks(dir / "nothing/here");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().systemError(), ENOENT);
}

// An installed assistant (bin/ beside share/<package>/) finds its images in the shared data folder,
// but only where the folder beside the executable is missing, and never inside an app bundle.
TEST(ImageFolder, InstalledLayoutIsTakenOnlyWithoutTheFolderBesideTheExecutable) {
    // The path is relative to the executable's folder: from usr/bin it leads to
    // usr/share/quorvia-helper-setup/helper-images, the value of shared below.
    EXPECT_EQ(qv::installedImageFolder(), "../share/quorvia-helper-setup/helper-images");
    const std::string shared = "usr/share/quorvia-helper-setup/helper-images";
    struct Case {
        const char* what;
        const char* exe;
        std::vector<std::string> folders;  // created before loading
        std::string root;                  // expected bundle root
    } cases[] = {
        {"installed: only the shared folder", "usr/bin/assistant", {shared}, shared},
        {"build tree: both, the one beside wins",
         "usr/bin/assistant",
         {"usr/bin/helper-images", shared},
         "usr/bin/helper-images"},
        {"neither: the folder beside", "usr/bin/assistant", {}, "usr/bin/helper-images"},
        {"another package's folder is not ours",
         "usr/bin/assistant",
         {"usr/share/other/helper-images"},
         "usr/bin/helper-images"},
        {"app bundle keeps its Resources",
         "Some.app/Contents/MacOS/assistant",
         {"Some.app/Contents/share/quorvia-helper-setup/helper-images"},
         "Some.app/Contents/Resources/helper-images"},
    };
    for (const auto& c : cases) {
        qvtest::ScratchDir dir;
        const auto base = qvtest::fs::canonical(dir.path());
        for (const auto& f : c.folders)
            qvtest::fs::create_directories(base / f);
        // The executable itself is never created. Only its path and the folders around it decide
        // the result.
        const std::string exe = (base / c.exe).string();
        BundleLoad load = qv::loadImageBundleFrom(validManifest().dump(), kPayload, true,
                                                  [&] { return qv::Result<std::string>(exe); });
        ASSERT_TRUE(load.bundle) << c.what;
        EXPECT_EQ(load.bundle->root, (base / c.root).string()) << c.what;
    }
    // A file of that name is no image folder.
    qvtest::ScratchDir dir;
    const auto base = qvtest::fs::canonical(dir.path());
    qvtest::fs::create_directories(base / "usr/bin");
    qvtest::fs::create_directories(base / shared);
    // The name beside the executable is taken, but by a regular file. The search must test for a
    // folder, not mere existence, and go on to the shared one.
    qvtest::writeFile((base / "usr/bin/helper-images").string(), "not a folder");
    EXPECT_EQ(qv::findImageFolder((base / "usr/bin/assistant").string()), (base / shared).string());
}

// White space around the output is dropped, then the whole text must match in exact letter case.
// So "  amd64 " is accepted, while "AArch64" and "x86_64 x" give no name.
TEST(NasArchitecture, MapsUnameOutputExactly) {
    struct Case {
        const char* output;
        std::optional<std::string> name;
    } cases[] = {
        {"x86_64\n", "amd64"},  {"  amd64 ", "amd64"},      {"aarch64", "arm64"},
        {"arm64\r\n", "arm64"}, {"AArch64", std::nullopt},  {"i686", std::nullopt},
        {"", std::nullopt},     {"x86_64 x", std::nullopt}, {"armv7l", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qv::nasArchitecture(c.output), c.name) << c.output;
}

TEST(Progress, MegabytesRoundDownAndTotalRoundsUp) {
    // 480953990 bytes are about 458.67 MB of 1048576 bytes, so the amount done rounds down to 458
    // and the total rounds up to 459.
    const std::int64_t shipped = 480953990;
    // Builds the values that fill the template. The two templates name the amount done
    // differently, "sent" and "received", so that name is passed in.
    const auto figures = [](std::int64_t done, std::int64_t total, std::int64_t percent,
                            const char* doneName) {
        return std::vector<qv::namedValue>{
            {doneName, done}, {"total", total}, {"percent", percent}};
    };
    EXPECT_EQ(qv::transferProgress(0, shipped),
              qv::sentence(qv::kTransferProgressTemplate, figures(0, 459, 0, "sent")));
    // A finished transfer reads 458 of 459 MB yet 100 percent, because the percentage comes from
    // the bytes. Taken from the rounded figures it would be 99.
    EXPECT_EQ(qv::transferProgress(shipped, shipped),
              qv::sentence(qv::kTransferProgressTemplate, figures(458, 459, 100, "sent")));
    // Both sizes are whole megabytes, 2 and 4, so neither rounding has an effect here.
    EXPECT_EQ(qv::downloadProgress(2097152, 4194304),
              qv::sentence(qv::kDownloadProgressTemplate, figures(2, 4, 50, "received")));
    // The German text is the template filled, as the page has always read it.
    EXPECT_EQ(qv::transferProgress(shipped, shipped).text(),
              "Helper-Image wird übertragen: 458 von 459 MB (100 %).");
}

}  // namespace
