// What the benchmarks share: the median of a series of figures and a large file of bytes that no
// compression or layer can shortcut.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace qvbench {

// The median; of an even count, the mean of the two middle figures.
inline double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Writes mib MiB of pseudo-random bytes to path; false when the file cannot be written whole.
inline bool writeRandomFile(const std::string& path, std::int64_t mib) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    std::vector<std::uint64_t> block(1 << 17);
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    bool whole = true;
    for (std::int64_t i = 0; i < mib && whole; ++i) {
        for (auto& w : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            w = x;
        }
        whole = std::fwrite(block.data(), 8, block.size(), f) == block.size();
    }
    return std::fclose(f) == 0 && whole;
}

}  // namespace qvbench
