// Which step of an installation keeps its own message when the installation's deadline ends
// during it, and which passes the deadline's error on, shown as the time-limit message. One
// table for every step; it stands on the image floor so that the image steps of the run follow
// it as well as the installation's own.
#pragma once

#include <array>
#include <cstddef>

#include "core/context.hpp"
#include "core/error.hpp"

namespace qv {

// The steps of an installation run that can fail under its deadline, in the order they run.
enum class runStep {
    imageChoice,        // the NAS's processor, asked to choose the image
    renderProbe,        // the graphics device probe
    localImageRead,     // reading the local image file: its checksum and its image identity
    installLock,        // taking the NAS's installation lock
    extraction,         // creating the install root and extracting the archive into it
    imageTransfer,      // streaming the image file to the NAS
    imageImport,        // importing it into Docker and confirming what Docker holds
    composeRewrite,     // naming Docker's image reference in the compose file
    build,              // the on-NAS build, with the read of its log
    folderRecheck,      // the media folders, checked again right before the mount
    leftoverRemoval,    // removing the container an unfinished run left
    containerStart,     // the container start, with the log of a refusal
    readinessWait,      // probing the helper until it is ready, with the pauses between
    helperFolderCheck,  // the helper's own view of the media folders
    scanTrigger,        // starting the subtitle scan
    completionMark,     // removing the mark of the unfinished installation
};

enum class atDeadline {
    ownMessage,  // the step's own message: it says what stays and what to check
    timeLimit,   // the deadline's error: what the step would say is not why it stopped
};

struct deadlineRow {
    runStep step;
    atDeadline verdict;
};

// The table itself, one row per step in the order of runStep.
inline constexpr std::array<deadlineRow, 16> kDeadlineTable = {{
    {runStep::imageChoice, atDeadline::ownMessage},
    {runStep::renderProbe, atDeadline::ownMessage},
    // A read of the local file stops with the run's own error; nothing was sent yet.
    {runStep::localImageRead, atDeadline::timeLimit},
    {runStep::installLock, atDeadline::ownMessage},
    {runStep::extraction, atDeadline::ownMessage},
    {runStep::imageTransfer, atDeadline::ownMessage},
    {runStep::imageImport, atDeadline::ownMessage},
    {runStep::composeRewrite, atDeadline::ownMessage},
    // Its log cannot be read once the run has ended, and the message read from it would send
    // the user to the network and the disk.
    {runStep::build, atDeadline::timeLimit},
    {runStep::folderRecheck, atDeadline::ownMessage},
    {runStep::leftoverRemoval, atDeadline::ownMessage},
    {runStep::containerStart, atDeadline::ownMessage},
    // The container runs; only the time to wait for it ran out.
    {runStep::readinessWait, atDeadline::timeLimit},
    {runStep::helperFolderCheck, atDeadline::ownMessage},
    {runStep::scanTrigger, atDeadline::ownMessage},
    {runStep::completionMark, atDeadline::ownMessage},
}};

// The row of a step.
atDeadline deadlineVerdict(runStep step);

// The failure a step ends with: own, unless the step's row passes the deadline on and the run
// (ctx, the run's own context) has ended; then the run's error, expired or cancelled.
[[nodiscard]] Error stepFailure(runStep step, const Context& ctx, Error own);

}  // namespace qv
