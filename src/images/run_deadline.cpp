// The table of which step keeps its own message when the installation's deadline ends.
#include "images/run_deadline.hpp"

#include <utility>

namespace qv {

namespace {

constexpr bool inStepOrder() {
    for (std::size_t i = 0; i < kDeadlineTable.size(); ++i) {
        if (static_cast<std::size_t>(kDeadlineTable[i].step) != i)
            return false;
    }
    return true;
}
static_assert(inStepOrder(), "one row per step, in the order of runStep");
static_assert(kDeadlineTable.back().step == runStep::completionMark, "a row for every step");

}  // namespace

atDeadline deadlineVerdict(runStep step) {
    return kDeadlineTable[static_cast<std::size_t>(step)].verdict;
}

Error stepFailure(runStep step, const Context& ctx, Error own) {
    if (deadlineVerdict(step) == atDeadline::timeLimit) {
        if (auto ended = ctx.err())
            return *ended;
    }
    return own;
}

}  // namespace qv
