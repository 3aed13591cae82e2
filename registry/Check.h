// `check SERVICE`: whether a service of that name is registered.
#pragma once

#include "cli/RunState.h"

namespace dravik {

void runCheck(platform::ServiceManager& serviceManager, int argc, char* const argv[], RunState& state);

}  // namespace dravik
