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
    platform::sp<platform::IBinder> service;
    const platform::status_t status = serviceManager.lookupService(platform::String16(name), &service);
    if (status != platform::OK && status != platform::NAME_NOT_FOUND) {
        loseServiceManager(state, status);
        return;
    }
    const bool found = status == platform::OK;
    // The name as typed, not a round trip through UTF-16, so that what the user sees is what
    // the user wrote, invalid bytes included.
    platform::String8 line("Service ");
    line.append(name);
    line.append(found ? ": found\n" : ": not found\n");
    platform::aout << line;
}

}  // namespace dravik
