// The form in which names and descriptors go to a terminal: their ASCII characters.
#pragma once

#include "platform/base/String16.h"
#include "platform/base/String8.h"

namespace dravik {

// Units 1 to 127 as that byte; unit 0 adds nothing; every unit of 128 and above becomes one
// '?', so that a name with characters outside ASCII stays visible and a line keeps its shape.
// A character outside the basic plane is two units, hence two '?'.
platform::String8 toDisplayString(const platform::String16& text);

}  // namespace dravik
