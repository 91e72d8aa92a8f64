// The command channel to the NAS: shell commands run one at a time, with captured output.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/reader.hpp"

namespace qv {

// Output of one command (standard output and error together, in arrival order, at most
// kOutputCap bytes) and its failure; error is absent exactly when the command exited with 0
// within the context. The output is returned also when the run fails.
struct RunResult {
    std::string output;
    std::optional<Error> error;
    bool ok() const { return !error; }
};

inline constexpr std::size_t kOutputCap = 4194304;

class remote {
  public:
    virtual ~remote() = default;
    // Runs a command with the given bytes as its standard input.
    [[nodiscard]] virtual RunResult Run(const Context& ctx, std::string_view command,
                                        std::string_view input = {}) = 0;
    // Closes the connection at once (a running command then fails), waits for a running command
    // to return and forgets the password. Closing cannot fail: what is left of the connection
    // goes either way.
    virtual void Close() = 0;
};

// A remote that can also stream a command's input from a reader without holding it in memory.
class streamRemote : public remote {
  public:
    [[nodiscard]] virtual RunResult RunStream(const Context& ctx, std::string_view command,
                                              Reader& input) = 0;
};

using RemotePtr = std::shared_ptr<remote>;

}  // namespace qv
