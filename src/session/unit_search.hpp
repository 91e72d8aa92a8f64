// The one network search of the session: a request that comes while a search runs waits for
// that search's result instead of starting another.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/task_group.hpp"
#include "search/unit_book.hpp"

namespace qv {

// The page's list of units, and how many the search found (more when the list is cut).
struct unitList {
    std::vector<nasUnit> listed;
    std::size_t found = 0;
};

using FindUnitsFn = std::function<Result<std::vector<nasUnit>>(const Context&)>;

// The search that sends nothing and finds nothing: a session's own, unless start-up gives it the
// real one.
Result<std::vector<nasUnit>> findNoUnits(const Context& ctx);

// Marks the units whose dial address (port 22) has a host key on record in the known-hosts file
// at knownFile, so the page can tell a NAS signed in to before from a newcomer. A missing or
// unreadable file marks none, as does one beyond the known-hosts cap.
void markKnownUnits(std::vector<nasUnit>& units, const std::string& knownFile);

class unitSearch {
  public:
    // The result of the running search, or of a new one started on tasks under parent (the
    // search's own time limit added). Returns the context's error when ctx ends first; the
    // search then goes on for those who join it.
    [[nodiscard]] Result<std::vector<nasUnit>> join(const Context& ctx, taskGroup& tasks,
                                                    const Context& parent, const FindUnitsFn& find);
    // How many searches were started, and how many requests asked for one; for tests.
    int started() const;
    int joined() const;

    static constexpr auto kLimit = std::chrono::seconds(12);

  private:
    struct run {
        std::mutex m;
        std::condition_variable cv;
        std::optional<Result<std::vector<nasUnit>>> result;
    };
    mutable std::mutex mu_;
    std::shared_ptr<run> running_;
    int started_ = 0;
    int joined_ = 0;
};

}  // namespace qv
