// A stand-in for the NAS command channel, in two modes. Scripted: each command gets the answer
// of the first rule whose text it contains (on, first; an empty text matches every command); the
// rules write that text with the product's own command builders (src/nas/*_cli.hpp), the whole
// command or its start, so that a rewording in a builder reaches the rules too. And
// a streamed command can be answered with its reader in hand (onStream). Queued: the commands get
// the prepared answers in order (ok, fails, failsWith), take no input, and an unexpected command
// fails the test. Every call and every Close is recorded.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "nas/connected_nas.hpp"
#include "nas/remote.hpp"

// The fuzz targets use the scripted mode only and link no GoogleTest; a queued-mode complaint
// there ends the run.
#ifdef QV_FAKE_REMOTE_WITHOUT_GTEST
#define QV_FAKE_COMPLAINT(text)                                  \
    do {                                                         \
        std::fprintf(stderr, "%s\n", std::string(text).c_str()); \
        std::abort();                                            \
    } while (false)
#else
#include <gtest/gtest.h>
#define QV_FAKE_COMPLAINT(text) ADD_FAILURE() << (text)
#endif

inline qv::RunResult ok(std::string output) {
    return {std::move(output), std::nullopt};
}
inline qv::RunResult failed(std::string output, int status) {
    return {std::move(output), qv::Error::exitStatus(status, "Befehl fehlgeschlagen.")};
}
inline qv::RunResult lost() {
    return {"", qv::Error::connectionLost("Verbindung verloren.")};
}

class FakeRemote : public qv::streamRemote {
  public:
    using Answer = std::function<qv::RunResult(const qv::Context&, const std::string& command)>;
    using StreamAnswer = std::function<qv::RunResult(const qv::Context&, const std::string& command,
                                                     qv::Reader& input)>;

    struct Call {
        std::string command;
        std::string input;
    };

    // Answers commands that contain the given text.
    void on(std::string contains, qv::RunResult answer) {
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

    // Answers commands that contain the given text with their input in hand, before every rule
    // of on and first.
    using FedAnswer =
        std::function<qv::RunResult(const std::string& command, std::string_view input)>;
    void onFed(std::string contains, FedAnswer answer) {
        fed_.push_back({std::move(contains), std::move(answer)});
    }

    // Answers every streamed command with its reader, which the answer may read or leave.
    void onStream(StreamAnswer answer) { stream_ = std::move(answer); }

    // The next queued command exits with 0 and prints output.
    FakeRemote& ok(std::string output) {
        return queue(qv::RunResult{std::move(output), std::nullopt});
    }
    // The next queued command exits with status and prints output.
    FakeRemote& fails(int status, std::string output = {}) {
        return queue(qv::RunResult{
            std::move(output), qv::Error::exitStatus(status, "exit " + std::to_string(status))});
    }
    FakeRemote& failsWith(qv::Error error) { return queue(qv::RunResult{{}, std::move(error)}); }
    // Queued answers not yet taken.
    std::size_t unanswered() const {
        std::lock_guard lock(mu_);
        return answers_.size();
    }

    qv::RunResult Run(const qv::Context& ctx, std::string_view command,
                      std::string_view input) override {
        record(command, input);
        for (const auto& [text, fn] : fed_)
            if (command.find(text) != std::string_view::npos)
                return fn(std::string(command), input);
        return answer(ctx, std::string(command), !input.empty());
    }

    qv::RunResult RunStream(const qv::Context& ctx, std::string_view command,
                            qv::Reader& input) override {
        if (stream_) {
            record(command, {});
            return stream_(ctx, std::string(command), input);
        }
        std::string data;
        char buf[65536];
        for (;;) {
            auto n = input.read(buf);
            if (!n)
                return {"", n.error()};
            if (*n == 0)
                break;
            data.append(buf, *n);
        }
        record(command, data);
        return answer(ctx, std::string(command), !data.empty());
    }

    void Close() override { ++closes; }
    std::atomic<int> closes{0};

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
    // Forgets the calls so far.
    void clearCalls() {
        std::lock_guard lock(mu_);
        calls_.clear();
    }

  private:
    FakeRemote& queue(qv::RunResult r) {
        std::lock_guard lock(mu_);
        queued_ = true;
        answers_.push_back(std::move(r));
        return *this;
    }
    void record(std::string_view command, std::string_view input) {
        std::lock_guard lock(mu_);
        calls_.push_back({std::string(command), std::string(input)});
    }
    qv::RunResult answer(const qv::Context& ctx, const std::string& command, bool hadInput) {
        {
            std::unique_lock lock(mu_);
            if (queued_) {
                if (hadInput)
                    QV_FAKE_COMPLAINT("queued commands run without input: " + command);
                if (answers_.empty()) {
                    lock.unlock();
                    QV_FAKE_COMPLAINT("unexpected command: " + command);
                    return qv::RunResult{{}, qv::Error("no answer prepared")};
                }
                qv::RunResult r = std::move(answers_.front());
                answers_.pop_front();
                return r;
            }
        }
        if (auto err = ctx.err())
            return {"", *err};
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
    std::vector<std::pair<std::string, FedAnswer>> fed_;
    StreamAnswer stream_;
    mutable std::mutex mu_;
    std::vector<Call> calls_;
    bool queued_ = false;
    std::deque<qv::RunResult> answers_;
};

// The docker client of connectedTo's NAS unless a test names another: the rules for docker
// commands are written with it.
inline const qv::dockerCli& fakeDocker() {
    static const qv::dockerCli docker("/usr/bin/docker");
    return docker;
}

// The fake as the connected NAS of the given make and docker client; the fake stays the
// caller's.
inline qv::connectedNas connectedTo(FakeRemote& nas,
                                    qv::nasPlatform platform = qv::nasPlatform::ugreen,
                                    std::string docker = fakeDocker().path()) {
    return {qv::RemotePtr(qv::RemotePtr(), &nas), platform, qv::dockerCli(std::move(docker))};
}

// The make for a key that table rows write as text.
inline qv::nasPlatform platformFor(std::string_view key) {
    const auto platform = qv::parsePlatform(key);
    if (!platform)
        QV_FAKE_COMPLAINT("unknown make: " + std::string(key));
    return platform.value_or(qv::nasPlatform::ugreen);
}
