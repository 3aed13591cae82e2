#include "registry/List.h"

#include <charconv>

#include "platform/base/String16.h"
#include "platform/base/Vector.h"
#include "registry/DisplayString.h"
#include "registry/InterfaceQuery.h"

namespace dravik {

namespace {

void appendDecimal(platform::String8& text, size_t value) {
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    text.append(digits, static_cast<size_t>(result.ptr - digits));
}

}  // namespace

void runList(platform::ServiceManager& serviceManager, int, char* const[], RunState& state) {
    platform::Vector<platform::String16> names;
    if (platform::status_t status = serviceManager.listServiceNames(&names); status != platform::OK) {
        loseServiceManager(state, status);
        return;
    }

    platform::String8 heading("Found ");
    appendDecimal(heading, names.size());
    heading.append(" services:\n");
    platform::aout << heading;

    for (size_t i = 0; i < names.size(); ++i) {
        const platform::String16 name = names[i];
        platform::sp<platform::IBinder> service;
        // A name dropped since the listing shows as one without an answer; a registry that
        // stopped answering ends the listing, since every line after it would be a guess.
        const platform::status_t status = serviceManager.lookupService(name, &service);
        if (status != platform::OK && status != platform::NAME_NOT_FOUND) {
            loseServiceManager(state, status);
            return;
        }

        platform::String8 head;
        appendDecimal(head, i);
        head.append('\t');
        head.append(toDisplayString(name));
        head.append(": [");
        platform::aout << head;
        // Everything so far goes out before the query, in one write with the end of the line
        // before (which waited only for this name's lookup, the registry's answer): a service
        // that holds its query up shows as the line it is stuck on, and a run ended there by
        // a signal leaves every line it got to. Once a write failed, nobody reads what would
        // follow, so nothing more is asked of anyone.
        platform::aout.flush();
        if (platform::aout.error() != 0) return;

        platform::String8 tail = toDisplayString(queryInterfaceName(service));
        tail.append("]\n");
        platform::aout << tail;
    }
}

}  // namespace dravik
