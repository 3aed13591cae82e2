// A host's log: like lines of a kind summarised past one a second, and written by a thread of
// its own from a bounded queue, so that a flood of refusals neither buries the log nor, when
// nobody reads standard error, holds up a handler.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace servicekit {

using LogFunction = std::function<void(std::string_view kind, const std::string& line)>;

// What a host gives its platform as IpcSettings::log; lines start with "NAME: ". Made once a
// process; its last lines are written when the process ends.
LogFunction hostLog(const char* name);

}  // namespace servicekit
