// The first thing a program does: descriptors 0, 1 and 2 that its parent left closed are opened
// onto /dev/null, so that no socket or file it opens later takes one of those numbers and has
// the program's own text written into it.
#pragma once

namespace platform {

// False when /dev/null itself cannot be opened; the numbers then stay free. `closed`, when
// given, gets bit N set for each descriptor N that was closed, so that a program can tell
// its user that output it was asked for goes nowhere.
bool guardStandardDescriptors(unsigned* closed = nullptr) noexcept;

}  // namespace platform
