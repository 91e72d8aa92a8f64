// The output buffer of one remote command: standard output and error in arrival order, cut off
// at the output cap without the writer ever seeing a short write.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "nas/remote.hpp"

namespace qv {

class limitedWriter {
  public:
    explicit limitedWriter(std::size_t cap = kOutputCap) : remaining_(cap) {}

    // Keeps what still fits and reports the whole length as written.
    std::size_t Write(std::string_view data) {
        std::lock_guard lock(mu_);
        std::size_t keep = data.size() < remaining_ ? data.size() : remaining_;
        b_.append(data.data(), keep);
        remaining_ -= keep;
        return data.size();
    }

    std::string contents() const {
        std::lock_guard lock(mu_);
        return b_;
    }

  private:
    mutable std::mutex mu_;
    std::string b_;
    std::size_t remaining_;
};

}  // namespace qv
