// `list`: every registered service, numbered, with the interface it reports.
#pragma once

#include "cli/RunState.h"

namespace dravik {

void runList(platform::ServiceManager& serviceManager, int argc, char* const argv[], RunState& state);

}  // namespace dravik
