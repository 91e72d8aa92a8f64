// A NAS for the image choice alone: every command answers with the processor.
#pragma once

#include <optional>
#include <string_view>

#include "nas/remote.hpp"

namespace qvtest {

// Answers every command with "x86_64", as uname -m on an amd64 NAS prints it.
class UnameRemote final : public qv::remote {
  public:
    qv::RunResult Run(const qv::Context&, std::string_view, std::string_view) override {
        return {"x86_64\n", std::nullopt};
    }
    void Close() override {}
};

}  // namespace qvtest
