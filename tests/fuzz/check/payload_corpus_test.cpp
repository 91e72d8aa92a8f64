// The installation archives made from the payload_archive fuzz corpus, listed by GNU tar and by
// BusyBox tar (the NAS has one of them): both read every archive without error and list the
// same entries, the ones the installation put in. Crash reproducers stay in that corpus, so this
// also runs them in the ordinary sanitizer build.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/payload_input.hpp"
#include "install/archive.hpp"

namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::vector<std::string> lines(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

class PayloadCorpus : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qv-payload-corpus-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The entry names a tar program lists, or none when it fails.
    std::optional<std::vector<std::string>> list(const std::string& tar, const fs::path& archive) {
        const fs::path out = dir_ / "list";
        const std::string cmd =
            tar + " -tzf '" + archive.string() + "' >'" + out.string() + "' 2>/dev/null";
        if (std::system(cmd.c_str()) != 0)
            return std::nullopt;
        return lines(readFile(out));
    }

    fs::path dir_;
};

TEST_F(PayloadCorpus, GnuTarAndBusyBoxTarListTheSameEntries) {
    const fs::path corpus = fs::path(QV_SOURCE_DIR) / "tests/fuzz/corpus/payload_archive";
    ASSERT_TRUE(fs::is_directory(corpus));
    const bool busybox = fs::exists("/bin/busybox");
    int accepted = 0;
    for (const auto& entry : fs::directory_iterator(corpus)) {
        SCOPED_TRACE(entry.path().filename().string());
        const std::string payload = qvfuzz::payloadFromInput(readFile(entry.path()));
        auto archive = qv::archiveWithConfiguration(payload, qvfuzz::fuzzPlan(),
                                                    qvfuzz::fuzzFindings(), nullptr);
        if (!archive)
            continue;
        ++accepted;
        const fs::path file = dir_ / "archive.tar.gz";
        std::ofstream(file, std::ios::binary) << *archive;

        bool ok = false;
        std::vector<std::string> expected;
        ASSERT_TRUE(qvfuzz::tarNames(qvfuzz::gunzipped(*archive, ok), expected));
        ASSERT_TRUE(ok);
        const auto gnu = list("tar", file);
        ASSERT_TRUE(gnu) << "GNU tar cannot read the archive";
        EXPECT_EQ(*gnu, expected);
        if (busybox) {
            const auto bb = list("/bin/busybox tar", file);
            ASSERT_TRUE(bb) << "BusyBox tar cannot read the archive";
            EXPECT_EQ(*bb, *gnu);
        }
    }
    EXPECT_GE(accepted, 3) << "the corpus should hold accepted payloads";
}

}  // namespace
