// Shared pieces of the fuzz targets: how a broken invariant ends the run, the texts the page
// knows, and NAS answers drawn from the fuzz input for the fake remote of the unit tests.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "core/embedded.hpp"
#include "core/error.hpp"
#define QV_FAKE_REMOTE_WITHOUT_GTEST
#include "support/fake_remote.hpp"

namespace qvfuzz {

[[noreturn]] inline void broken(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

// The German texts of the English catalog: every text the user can see is one of them.
inline const std::set<std::string>& catalogKeys() {
    static const std::set<std::string> keys = [] {
        std::set<std::string> out;
        for (const auto& f : qv::embeddedAssets()) {
            if (f.name == "en.json") {
                for (const auto& [k, v] : nlohmann::json::parse(f.data).items())
                    out.insert(k);
            }
        }
        if (out.empty())
            broken("no catalog");
        return out;
    }();
    return keys;
}

template <class T>
bool known(const std::expected<T, qv::Error>& r) {
    if (!r && !catalogKeys().contains(r.error().message()))
        broken("failure text the page does not know");
    return r.has_value();
}

// Every command the fake NAS runs gets its next answer from the input: how it ends (exit 0,
// another status, or the connection lost) and what it prints.
inline void answerFrom(FakeRemote& nas, FuzzedDataProvider& in) {
    nas.on("", [&in](const qv::Context&, const std::string&) -> qv::RunResult {
        const auto how = in.ConsumeIntegralInRange<int>(0, 7);
        std::string out = in.ConsumeRandomLengthString(1 << 16);
        if (how == 6)
            return failed(std::move(out), 1);
        if (how == 7)
            return lost();
        return ok(std::move(out));
    });
}

}  // namespace qvfuzz
