// `call SERVICE CODE [values...]`: one transaction built from the command line, and its reply.
#pragma once

#include "cli/RunState.h"

namespace dravik {

void runCall(platform::ServiceManager& serviceManager, int argc, char* const argv[], RunState& state);

}  // namespace dravik
