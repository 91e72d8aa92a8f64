// The quoting rule against real shells: seeded random byte strings (every byte but NUL, short
// and long) quoted with shellQuote and commandArgs come back byte for byte from dash, bash and
// BusyBox sh, also when the command runs inside the sudo wrapper, whose inner "sh" is then the
// same shell.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/shell.hpp"
#include "nas/sudo.hpp"

namespace {

namespace fs = std::filesystem;

const std::string kBoundary = "qv-input-" + std::string(64, 'a');

// Values of every length class: empty, one byte, short, and long; half of them drawn from the
// bytes a shell treats specially, half from every byte but NUL.
std::vector<std::string> randomValues(std::uint64_t seed, std::size_t count, std::size_t longest) {
    static const std::string special = "'\"\\$`!*?[]{}()<>|&;#~= \t\n\r%^-\x7f\x80\xff\xc3\xa4";
    std::mt19937_64 rng(seed);
    std::vector<std::string> out = {"", "'", "''", "\\", "\n", "-n", "--", "$(id)"};
    for (int b = 1; b < 256; ++b)
        out.emplace_back(1, static_cast<char>(b));
    while (out.size() < count) {
        const std::size_t len =
            std::uniform_int_distribution<std::size_t>(0, out.size() % 10 == 0 ? longest : 40)(rng);
        const bool specialOnly = rng() % 2 == 0;
        std::string v;
        for (std::size_t i = 0; i < len; ++i) {
            if (specialOnly) {
                v += special[rng() % special.size()];
            } else {
                v += static_cast<char>(1 + rng() % 255);
            }
        }
        out.push_back(std::move(v));
    }
    return out;
}

std::vector<std::string> splitAtNul(const std::string& s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t pos; (pos = s.find('\0', start)) != std::string::npos; start = pos + 1)
        out.push_back(s.substr(start, pos - start));
    if (start != s.size())
        out.push_back(s.substr(start) + "<no terminating NUL>");
    return out;
}

struct shellCase {
    const char* name;
    std::vector<std::string> argv;  // how the shell is started; "sh" inside it is the same shell
};

class QuotingThroughShells : public ::testing::TestWithParam<shellCase> {
  protected:
    void SetUp() override {
        const auto& argv = GetParam().argv;
        if (!fs::exists(argv.front()))
            GTEST_SKIP() << argv.front() << " is not installed";
        char tmpl[] = "/tmp/qv-quote-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        fs::create_directory(dir_ / "bin");
        // The sudo wrapper's inner "sh -c" finds the shell under test first on the PATH.
        fs::create_symlink(argv.front(), dir_ / "bin" / "sh");
    }
    void TearDown() override {
        if (!dir_.empty())
            fs::remove_all(dir_);
    }

    // Runs the script file with the shell under test; returns {exit status, standard output}.
    std::pair<int, std::string> runScript(const std::string& script, const std::string& input) {
        std::ofstream(dir_ / "script", std::ios::binary) << script;
        std::ofstream(dir_ / "in", std::ios::binary) << input;
        std::string line = "PATH=" + qv::shellQuote((dir_ / "bin").string()) + ":\"$PATH\" ";
        const auto& argv = GetParam().argv;
        line += argv.front() == "/bin/busybox" ? qv::shellQuote((dir_ / "bin" / "sh").string())
                                               : qv::commandArgs(argv);
        line += " " + qv::shellQuote((dir_ / "script").string());
        line += " <" + qv::shellQuote((dir_ / "in").string());
        line += " >" + qv::shellQuote((dir_ / "out").string());
        const int st = std::system(line.c_str());
        std::ifstream f(dir_ / "out", std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, ss.str()};
    }

    fs::path dir_;
};

TEST_P(QuotingThroughShells, QuotedValuesArriveByteForByte) {
    const auto values = randomValues(0x5eed0001, 1200, 20000);
    // shellQuote: one printf per value; commandArgs: all values as the arguments of one printf.
    std::string script;
    for (const auto& v : values)
        script += "printf '%s\\000' " + qv::shellQuote(v) + "\n";
    script += "printf '%s\\000' " + qv::commandArgs(values) + "\n";
    auto [status, out] = runScript(script, "");
    ASSERT_EQ(status, 0);
    const auto got = splitAtNul(out);
    ASSERT_EQ(got.size(), 2 * values.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        const auto& want = values[i % values.size()];
        ASSERT_EQ(got[i], want) << (i < values.size() ? "shellQuote" : "commandArgs") << ", value "
                                << i % values.size();
    }
}

TEST_P(QuotingThroughShells, QuotedValuesArriveThroughTheSudoWrapper) {
    // sudo itself stands aside: it reads the password line, leaves "-S -p ''" and runs the rest.
    const std::string standIn = "sudo() { IFS= read -r qv_password; shift 3; \"$@\"; }\n";
    // The wrapper quotes the quoted values once more, so the values stay shorter here than the
    // single argument the kernel accepts.
    const auto values = randomValues(0x5eed0002, 300, 1500);
    std::mt19937_64 rng(0x5eed0003);
    std::size_t i = 0;
    while (i < values.size()) {
        std::vector<std::string> batch;
        for (std::size_t n = 1 + rng() % 6; n > 0 && i < values.size(); --n)
            batch.push_back(values[i++]);
        const std::string command = "printf '%s\\000' " + qv::commandArgs(batch);
        const std::string wrapped = qv::sudoStreamCommandWith(command, kBoundary);
        auto [status, out] = runScript(standIn + wrapped + "\n", "pass'word\n" + kBoundary + "\n");
        ASSERT_EQ(status, 0) << "values up to " << i;
        ASSERT_EQ(splitAtNul(out), batch) << "values up to " << i;
    }
}

TEST_P(QuotingThroughShells, StreamedInputAndQuotedCommandPassTheWrapper) {
    // Random input bytes (NUL included) after the boundary reach the command unchanged, and a
    // quoted file name of random bytes names the file the command writes.
    std::mt19937_64 rng(0x5eed0004);
    for (int round = 0; round < 4; ++round) {
        std::string data(round == 0 ? 0 : std::size_t(1) << (4 * round), '\0');
        for (auto& c : data)
            c = static_cast<char>(rng());
        std::string name = "f";
        for (int k = 0; k < 12; ++k) {
            char c = static_cast<char>(1 + rng() % 255);
            name += c == '/' ? '_' : c;
        }
        const std::string target = (dir_ / name).string();
        const std::string command =
            "cat > " + qv::shellQuote(target) + " && cat " + qv::shellQuote(target);
        const std::string wrapped = qv::sudoStreamCommandWith(command, kBoundary);
        const std::string standIn = "sudo() { IFS= read -r qv_password; shift 3; \"$@\"; }\n";
        auto [status, out] = runScript(standIn + wrapped + "\n", "pw\n" + kBoundary + "\n" + data);
        ASSERT_EQ(status, 0) << "round " << round;
        EXPECT_EQ(out, data) << "round " << round;
        EXPECT_TRUE(fs::exists(target)) << "round " << round;
    }
}

INSTANTIATE_TEST_SUITE_P(Shells, QuotingThroughShells,
                         ::testing::Values(shellCase{"dash", {"/bin/dash"}},
                                           shellCase{"bash", {"/bin/bash"}},
                                           shellCase{"busybox_sh", {"/bin/busybox"}}),
                         [](const ::testing::TestParamInfo<shellCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
