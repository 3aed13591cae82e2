// The usage text, written to standard output when a run calls for it.
#pragma once

#include "platform/base/TextOutput.h"

namespace dravik {

void writeUsage(platform::TextOutput& out);

}  // namespace dravik
