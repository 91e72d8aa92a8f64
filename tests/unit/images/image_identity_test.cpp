// The image archive's account of its image, and Docker's answer held against it on both image
// stores.
#include "images/image_identity.hpp"

#include <gtest/gtest.h>

#include "core/reader.hpp"
#include "support/docker_archive.hpp"

namespace {

using nlohmann::json;

// The size and the image ID come from the archive itself, while the architecture is the caller's
// word. A test can so let the record disagree with its archive in the architecture alone.
qv::imageRecord recordOf(const qvtest::dockerArchive& a, const std::string& arch = "amd64") {
    return {arch, "helper-linux-amd64.tar.gz", "", static_cast<std::int64_t>(a.bytes.size()),
            a.imageID};
}

// Each call reads the bytes from their start through a reader of its own, under a context that
// nobody cancels, so a refusal comes from the bytes or the record.
qv::Result<qv::imageIdentity> identityOf(const std::string& bytes, const qv::imageRecord& r) {
    qv::StringReader in(bytes);
    return qv::readImageIdentity(qv::Context(), in, r);
}

// What is expected is taken from the shape and the configuration the archive was built from, so
// each case is held against its own input and not against fixed text.
TEST(ImageIdentity, ReadFromTheArchiveInEitherOrderAndForm) {
    struct Case {
        const char* what;
        // A case names only the fields in which it departs from the default shape; the empty
        // braces are the default itself.
        qvtest::archiveShape shape;
    } cases[] = {
        {"manifest first, gzip'd", {}},
        {"manifest last, as Docker saves", {.manifestLast = true}},
        {"plain tar", {.gzip = false}},
        {"two layers, no tag", {.layerData = {"base", "service"}, .tags = {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto a = qvtest::makeDockerArchive(c.shape);
        auto id = identityOf(a.bytes, recordOf(a));
        // Ends the test at the first refusal, because the lines below reach into the result.
        ASSERT_TRUE(id) << id.error().message();
        EXPECT_EQ(id->id, a.imageID);
        // The case without a tag expects an empty list here: an untagged image is still accepted.
        EXPECT_EQ(id->tags, c.shape.tags);
        EXPECT_EQ(id->os, "linux");
        EXPECT_EQ(id->architecture, "amd64");
        // Turned into a JSON array so that number, order and digests are compared at once: with
        // the layers "base" and "service", both digests must stand in that order.
        EXPECT_EQ(json(id->layers), a.config["rootfs"]["diff_ids"]);
        EXPECT_EQ(id->config, c.shape.containerConfig);
    }
}

// Apart from the bytes that are no archive at all, each case breaks one thing and leaves the rest
// matching, so that a refusal can be traced to that one check.
TEST(ImageIdentity, AnArchiveThatDoesNotDescribeTheRecordsImageIsRefused) {
    const auto a = qvtest::makeDockerArchive();
    // Its record below takes this archive's own image ID but says amd64, so the digest is found
    // and only the architecture is left to refuse it.
    const auto arm = qvtest::makeDockerArchive({.architecture = "arm64"});
    const auto windows = qvtest::makeDockerArchive({.os = "windows"});
    // With the manifest at the end, keeping the first half of the bytes loses it. The record used
    // for this case is made from a whole archive of the same shape.
    std::string truncated = qvtest::makeDockerArchive({.manifestLast = true}).bytes;
    truncated.resize(truncated.size() / 2);
    qv::imageRecord otherId = recordOf(a);
    // A digest of the right form, so the refusal is for an ID the archive lacks and not for a
    // malformed one.
    otherId.ImageID = "sha256:" + std::string(64, 'a');
    struct Case {
        const char* what;
        std::string bytes;
        qv::imageRecord record;
    } cases[] = {
        {"no configuration with the record's digest", a.bytes, otherId},
        {"the record's architecture is another", a.bytes, recordOf(a, "arm64")},
        {"an arm64 image for an amd64 record", arm.bytes, recordOf(arm)},
        {"not Linux", windows.bytes, recordOf(windows)},
        {"cut short before the manifest", truncated,
         recordOf(qvtest::makeDockerArchive({.manifestLast = true}))},
        {"not an archive", std::string(4096, 'x'), recordOf(a)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(identityOf(c.bytes, c.record));
    }
}

// What Docker must report for the image to count as confirmed, on each store.
TEST(ImageIdentity, ConfirmationRefusesAnythingButThisImage) {
    const auto a = qvtest::makeDockerArchive();
    auto id = identityOf(a.bytes, recordOf(a));
    ASSERT_TRUE(id);
    // The ID expected from the answers in containerd form, different from the archive's own. The
    // classic store is refused when it reports this one.
    const std::string managed = "sha256:" + std::string(64, '7');
    // Splits Docker's answer at its first newline: the status line before it is kept as it is, the
    // JSON after it is parsed, changed and written out again. For "s\n{...}" the newline is at 1,
    // so parsing starts at 2 and "s\n" goes back in front.
    const auto answer = [&](bool containerd, const std::function<void(json&)>& change) {
        const std::string text = qvtest::dockerAnswer(a, containerd);
        const auto nl = text.find('\n');
        json image = json::parse(text.substr(nl + 1));
        change(image);
        return text.substr(0, nl + 1) + image.dump() + "\n";
    };
    // Even the unchanged answers pass through parsing and writing, so they differ from the altered
    // ones in nothing but the alteration.
    const auto same = [](json&) {};
    // On the classic store the reported ID must be the archive's. On containerd another ID is
    // accepted and returned as the reference, so there the layers, command, environment,
    // entrypoint and architecture have to tell the image apart. An empty entrypoint list counts as
    // none, while one holding "sh" is refused.
    struct Case {
        const char* what;
        std::string answer;
        std::string reference;  // empty: refused
    } cases[] = {
        {"classic store, exactly this image", answer(false, same), a.imageID},
        {"containerd store, exactly this image", answer(true, same), managed},
        {"a blank line where the lookup by ID found nothing",
         [&] {
             std::string t = answer(true, same);
             return t.insert(t.find('\n') + 1, "\n");
         }(),
         managed},
        {"containerd store writes empty fields its own way",
         answer(true, [](json& j) { j["Config"]["Entrypoint"] = json::array(); }), managed},
        {"classic store under another ID", answer(false, [&](json& j) { j["Id"] = managed; }), ""},
        {"other layers under the same tag",
         answer(true, [](json& j) { j["RootFS"]["Layers"][0] = "sha256:" + std::string(64, '1'); }),
         ""},
        {"an extra layer",
         answer(true,
                [](json& j) { j["RootFS"]["Layers"].push_back("sha256:" + std::string(64, '2')); }),
         ""},
        {"another command", answer(true, [](json& j) { j["Config"]["Cmd"] = {"sh"}; }), ""},
        {"another environment",
         answer(true, [](json& j) { j["Config"]["Env"].push_back("NODE_OPTIONS=--require x"); }),
         ""},
        {"an entrypoint added", answer(true, [](json& j) { j["Config"]["Entrypoint"] = {"sh"}; }),
         ""},
        {"another architecture", answer(true, [](json& j) { j["Architecture"] = "arm64"; }), ""},
        {"another OS", answer(false, [](json& j) { j["Os"] = "windows"; }), ""},
        {"an ID that is no digest", answer(true, [](json& j) { j["Id"] = "quorvia-helper"; }), ""},
        {"two images",
         answer(false, same) + answer(false, same).substr(answer(false, same).find('\n') + 1), ""},
        {"extra output after the image", answer(false, same) + "warning\n", ""},
        {"no storage status line", answer(false, same).substr(answer(false, same).find('\n') + 1),
         ""},
        {"no image", answer(false, same).substr(0, answer(false, same).find('\n') + 1), ""},
        {"not JSON", "[]\nsha256:" + std::string(64, 'b') + " linux amd64\n", ""},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto ref = qv::confirmedImage(*id, c.answer);
        // An unexpected refusal in the other branch shows up as "(refused)", which equals no
        // expected reference, instead of reading a result that is not there.
        if (c.reference.empty())
            EXPECT_FALSE(ref) << *ref;
        else
            EXPECT_EQ(ref.value_or("(refused)"), c.reference);
    }
}

}  // namespace
