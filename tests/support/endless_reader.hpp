// Input without end for streamed NAS commands: pseudo-random bytes, as fast as the
// connection takes them.
#pragma once

#include <cstddef>
#include <span>

#include "core/reader.hpp"

namespace simnas {

class endlessReader final : public qv::Reader {
  public:
    qv::Result<std::size_t> read(std::span<char> buf) override {
        for (char& c : buf)
            c = static_cast<char>(state_ = state_ * 1103515245u + 12345u);
        return buf.size();
    }

  private:
    unsigned state_ = 7;
};

}  // namespace simnas
