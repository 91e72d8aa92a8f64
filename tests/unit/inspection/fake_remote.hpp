// A remote for unit tests: records every command and answers from a queue of prepared results,
// so the tests see exactly which command texts reach the NAS.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "nas/remote.hpp"

namespace qvtest {

class FakeRemote : public qv::remote {
  public:
    // The next command exits with 0 and prints output.
    FakeRemote& ok(std::string output) {
        answers_.push_back(qv::RunResult{std::move(output), std::nullopt});
        return *this;
    }
    // The next command exits with status and prints output.
    FakeRemote& fails(int status, std::string output = {}) {
        answers_.push_back(qv::RunResult{
            std::move(output), qv::Error::exitStatus(status, "exit " + std::to_string(status))});
        return *this;
    }
    FakeRemote& failsWith(qv::Error error) {
        answers_.push_back(qv::RunResult{{}, std::move(error)});
        return *this;
    }

    qv::RunResult Run(const qv::Context&, std::string_view command,
                      std::string_view input) override {
        commands.emplace_back(command);
        EXPECT_TRUE(input.empty()) << "inspection commands run without input";
        if (answers_.empty()) {
            ADD_FAILURE() << "unexpected command: " << command;
            return qv::RunResult{{}, qv::Error("no answer prepared")};
        }
        qv::RunResult r = std::move(answers_.front());
        answers_.pop_front();
        return r;
    }
    std::optional<qv::Error> Close() override { return std::nullopt; }

    std::size_t unanswered() const { return answers_.size(); }

    std::vector<std::string> commands;

  private:
    std::deque<qv::RunResult> answers_;
};

}  // namespace qvtest
