#include "registry/Check.h"

#include "platform/base/String16.h"

namespace dravik {

void runCheck(platform::ServiceManager& serviceManager, int argc, char* const argv[], RunState& state) {
    ++state.cursor;
    if (state.cursor >= argc) {
        failCommand(state, platform::String8("dravik: No service specified for check"), true);
        return;
    }
    const char* name = argv[state.cursor];
    const bool found = serviceManager.lookupService(platform::String16(name)) != nullptr;
    // The name as typed, not a round trip through UTF-16, so that what the user sees is what
    // the user wrote, invalid bytes included.
    platform::String8 line("Service ");
    line.append(name);
    line.append(found ? ": found\n" : ": not found\n");
    platform::aout << line;
}

}  // namespace dravik
