// The one forwarding decorator of the NAS connection for tests and benchmarks: it passes every
// command on and watches the streamed ones (the image transfer).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "nas/remote.hpp"

namespace qvtest {

// Counts what the streamed commands took from their input (also into a total shared with other
// connections, when given one), when told ends a stream after a number of bytes as a dropped
// link would, and calls afterStream once each stream has returned.
class CountingRemote final : public qv::streamRemote {
  public:
    explicit CountingRemote(qv::RemotePtr inner) : inner_(std::move(inner)) {}
    CountingRemote(qv::RemotePtr inner, std::atomic<std::int64_t>& total)
        : inner_(std::move(inner)), total_(&total) {}
    qv::RunResult Run(const qv::Context& ctx, std::string_view cmd, std::string_view in) override {
        return inner_->Run(ctx, cmd, in);
    }
    qv::RunResult RunStream(const qv::Context& ctx, std::string_view cmd, qv::Reader& in) override {
        auto* streaming = dynamic_cast<qv::streamRemote*>(inner_.get());
        if (!streaming)
            return {"", qv::Error("no streaming")};
        ++streams;
        counted input(*this, in);
        auto result = streaming->RunStream(ctx, cmd, input);
        if (afterStream)
            afterStream();
        return result;
    }
    void Close() override { inner_->Close(); }

    std::optional<std::int64_t> cutAfter;
    // Runs once when the cut comes, before the stream fails.
    std::function<void()> beforeCut;
    std::function<void()> afterStream;
    std::int64_t sent = 0;
    std::size_t largestRead = 0;
    int streams = 0;

  private:
    class counted final : public qv::Reader {
      public:
        counted(CountingRemote& owner, qv::Reader& r) : owner_(owner), r_(r) {}
        qv::Result<std::size_t> read(std::span<char> buf) override {
            owner_.largestRead = std::max(owner_.largestRead, buf.size());
            if (owner_.cutAfter) {
                const std::int64_t left = *owner_.cutAfter - owner_.sent;
                if (left <= 0) {
                    if (owner_.beforeCut)
                        std::exchange(owner_.beforeCut, nullptr)();
                    return qv::fail(qv::Error::connectionLost("Verbindung verloren."));
                }
                if (static_cast<std::int64_t>(buf.size()) > left)
                    buf = buf.first(static_cast<std::size_t>(left));
            }
            auto n = r_.read(buf);
            if (n) {
                owner_.sent += static_cast<std::int64_t>(*n);
                if (owner_.total_)
                    *owner_.total_ += static_cast<std::int64_t>(*n);
            }
            return n;
        }

      private:
        CountingRemote& owner_;
        qv::Reader& r_;
    };
    qv::RemotePtr inner_;
    std::atomic<std::int64_t>* total_ = nullptr;
};

}  // namespace qvtest
