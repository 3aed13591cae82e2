// What the front end hands every command: the run state that commands read and change, the
// exit statuses, and the ways a command reports an error. The front end owns it; commands only
// include it.
#pragma once

#include <charconv>
#include <cstdint>

#include "platform/base/String8.h"
#include "platform/base/TextOutput.h"
#include "platform/ipc/ServiceManager.h"

namespace dravik {

// The complete set of exit statuses.
inline constexpr int32_t STATUS_SUCCESS = 0;
inline constexpr int32_t STATUS_COMMAND_ERROR = 10;
inline constexpr int32_t STATUS_NO_SERVICE_MANAGER = 20;

struct RunState {
    int32_t exitStatus = STATUS_SUCCESS;
    // When set at the end of the run, the usage text follows everything the command wrote.
    bool showUsage = false;
    // The next unread argument. Option parsing leaves it where getopt's optind stopped; the
    // commands advance it as they consume words. It is kept here rather than in the global so
    // that a command never depends on getopt's state.
    int cursor = 0;
};

// A command starts with the cursor on its own word.
using Command = void (*)(platform::ServiceManager& serviceManager, int argc, char* const argv[],
                         RunState& state);

inline void appendStatus(platform::String8& text, int32_t status) {
    char digits[16];
    const auto result = std::to_chars(digits, digits + sizeof digits, status);
    text.append(digits, static_cast<size_t>(result.ptr - digits));
}

// One diagnostic line on aerr, written in one piece so that it cannot be split by other output
// to the same terminal; the run ends with the command-error status.
inline void failCommand(RunState& state, const platform::String8& text, bool withUsage) {
    platform::String8 line(text);
    line.append('\n');
    platform::aerr << line;
    state.exitStatus = STATUS_COMMAND_ERROR;
    if (withUsage) state.showUsage = true;
}

// The registry failed in the middle of a command (it died, refused or did not answer in time):
// the command stops where it is, what it wrote stays, and the run ends as when there is no
// registry at all, since the answer it would have given is not to be had.
inline void loseServiceManager(RunState& state, platform::status_t status) {
    platform::String8 line("dravik: Lost the service manager (status ");
    appendStatus(line, status);
    line.append(")\n");
    platform::aerr << line;
    state.exitStatus = STATUS_NO_SERVICE_MANAGER;
    state.showUsage = false;
}

}  // namespace dravik
