#include "call/Call.h"

#include "call/ValueEncoder.h"
#include "platform/base/String16.h"
#include "platform/ipc/Parcel.h"
#include "registry/InterfaceQuery.h"

namespace dravik {

using platform::String16;
using platform::String8;

void runCall(platform::ServiceManager& serviceManager, int argc, char* const argv[], RunState& state) {
    ++state.cursor;
    if (argc - state.cursor < 2) {
        failCommand(state,
                    String8(state.cursor >= argc ? "dravik: No service specified for call"
                                                 : "dravik: No code specified for call"),
                    true);
        return;
    }
    const char* name = argv[state.cursor++];
    platform::sp<platform::IBinder> service;
    const platform::status_t found = serviceManager.lookupService(String16(name), &service);
    if (found != platform::OK && found != platform::NAME_NOT_FOUND) {
        loseServiceManager(state, found);
        return;
    }
    const String16 interfaceName = queryInterfaceName(service);
    // The code is read only after the service answered, as a negative number's bit pattern.
    const uint32_t code = static_cast<uint32_t>(toInt32(argv[state.cursor++]));

    // A service that cannot say what it is cannot be given a request it would accept: the
    // token is the interface name. So it counts as missing.
    if (!service || interfaceName.isEmpty()) {
        String8 text("dravik: Service ");
        text.append(name);
        text.append(" does not exist");
        failCommand(state, text, false);
        return;
    }

    platform::Parcel request;
    platform::Parcel reply;
    request.writeInterfaceToken(interfaceName);
    // Sent even after an error in the value words, with what was written before it: the
    // user sees what the service makes of that, then the usage text.
    encodeValues(argc, argv, request, state);
    const platform::status_t status = service->sendTransaction(code, request, &reply, 0);

    // Gathered and written once: the stream is unbuffered, and three writes would cost three
    // system calls for one line.
    platform::BufferTextOutput line;
    line << "Result: ";
    reply.print(line, 0);
    line << "\n";
    platform::aout.writeText(line.text().data(), line.text().size());

    // The reply is printed whatever the status, for those who read it; a failed transaction
    // still must not look like a successful call to a script.
    if (status != platform::OK) {
        String8 text("dravik: Transaction failed with status ");
        appendStatus(text, status);
        failCommand(state, text, false);
    }
}

}  // namespace dravik
