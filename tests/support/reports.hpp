// Collects the progress reports of an installation run, from whichever thread sends them.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/progress.hpp"

struct Reports {
    std::mutex mu;
    std::vector<qv::progress> list;
    qv::ProgressFn fn() {
        return [this](const qv::progress& p) {
            std::lock_guard lock(mu);
            list.push_back(p);
        };
    }
    // The phases in the order they were reported, each run of one phase named once.
    std::vector<std::string> phases() {
        std::lock_guard lock(mu);
        std::vector<std::string> out;
        for (const auto& p : list)
            if (out.empty() || out.back() != p.Phase)
                out.push_back(p.Phase);
        return out;
    }
    // The pairing record of the last report when that says ready.
    std::optional<qv::pairing> connection() {
        std::lock_guard lock(mu);
        if (list.empty() || !list.back().Ready)
            return std::nullopt;
        return list.back().Connection;
    }
};
