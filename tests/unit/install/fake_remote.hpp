// A scripted stand-in for the NAS command channel: each command gets the answer of the first
// rule whose text it contains; every call is recorded.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "nas/remote.hpp"

// Lets a test script the answers of a remote and look at what was sent. Rules are added first; Run
// and RunStream then record the call and pass the command to answer, which searches the rules in
// order. The mutex guards only the recorded calls, so the rules must be complete before several
// threads use the fake.
inline qv::RunResult ok(std::string output) {
    return {std::move(output), std::nullopt};
}
// Carries the output along with the exit status error, so code that reads both can be tested.
inline qv::RunResult failed(std::string output, int status) {
    return {std::move(output), qv::Error::exitStatus(status, "Befehl fehlgeschlagen.")};
}
inline qv::RunResult lost() {
    return {"", qv::Error::connectionLost("Verbindung verloren.")};
}

class FakeRemote : public qv::streamRemote {
  public:
    using Answer = std::function<qv::RunResult(const qv::Context&, const std::string& command)>;

    struct Call {
        std::string command;
        std::string input;
    };

    // Answers commands that contain the given text.
    void on(std::string contains, qv::RunResult answer) {
        // The lambda keeps its own copy of the result, so one rule can answer any number of calls.
        rules_.push_back({std::move(contains),
                          [answer](const qv::Context&, const std::string&) { return answer; }});
    }
    void on(std::string contains, Answer answer) {
        rules_.push_back({std::move(contains), std::move(answer)});
    }
    // Puts a rule in front of all earlier ones.
    void first(std::string contains, qv::RunResult answer) {
        rules_.insert(rules_.begin(),
                      {std::move(contains),
                       [answer](const qv::Context&, const std::string&) { return answer; }});
    }

    void first(std::string contains, Answer answer) {
        rules_.insert(rules_.begin(), {std::move(contains), std::move(answer)});
    }

    qv::RunResult Run(const qv::Context& ctx, std::string_view command,
                      std::string_view input) override {
        {
            // The lock ends before answer runs; an answer function that calls calls() would
            // otherwise lock the same mutex twice.
            std::lock_guard lock(mu_);
            calls_.push_back({std::string(command), std::string(input)});
        }
        return answer(ctx, std::string(command));
    }

    qv::RunResult RunStream(const qv::Context& ctx, std::string_view command,
                            qv::Reader& input) override {
        std::string data;
        char buf[65536];
        for (;;) {
            auto n = input.read(buf);
            // A read error ends the call before it is recorded or answered.
            if (!n)
                return {"", n.error()};
            if (*n == 0)
                break;
            data.append(buf, *n);
        }
        {
            std::lock_guard lock(mu_);
            calls_.push_back({std::string(command), data});
        }
        return answer(ctx, std::string(command));
    }

    std::optional<qv::Error> Close() override { return std::nullopt; }

    std::vector<Call> calls() const {
        std::lock_guard lock(mu_);
        return calls_;
    }
    std::vector<std::string> commands() const {
        std::vector<std::string> out;
        for (const Call& c : calls())
            out.push_back(c.command);
        return out;
    }

  private:
    qv::RunResult answer(const qv::Context& ctx, const std::string& command) {
        if (auto err = ctx.err())
            return {"", *err};
        // The earliest match wins: a rule for "docker" placed before one for "docker run" hides
        // it. An answer function must not add rules, since this loop holds references into rules_.
        for (const auto& [text, fn] : rules_)
            if (command.find(text) != std::string::npos)
                return fn(ctx, command);
        return {"", qv::Error("Unerwarteter Befehl: " + command)};
    }

    struct Rule {
        std::string contains;
        Answer answer;
    };
    std::vector<Rule> rules_;
    mutable std::mutex mu_;
    std::vector<Call> calls_;
};
