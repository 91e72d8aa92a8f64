// A pull-style byte stream: the input of remote commands, downloads and hashing.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "core/error.hpp"

namespace qv {

class Reader {
  public:
    virtual ~Reader() = default;
    // Fills up to buf.size() bytes; 0 means end of stream.
    [[nodiscard]] virtual Result<std::size_t> read(std::span<char> buf) = 0;
};

// Reads from bytes that the caller keeps alive.
class StringReader final : public Reader {
  public:
    explicit StringReader(std::string_view data) : data_(data) {}
    Result<std::size_t> read(std::span<char> buf) override;

  private:
    std::string_view data_;
};

}  // namespace qv
