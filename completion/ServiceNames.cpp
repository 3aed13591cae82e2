// service-names: the name of every registered service as it is, for the shells' completion of
// dravik. One listing from the registry and nothing else: no lookup and no interface query, so
// that a slow or stuck service costs a Tab nothing and a name shows whatever its characters.
//
// Each name is written as its UTF-8 followed by a NUL, in the registry's order; an empty
// registry writes nothing. NUL is the one byte no name holds (the registry refuses control
// characters, newline among them, and a name it hands out that holds U+0000 anyway is left
// out), so every name reads back whole with `read -d ''` or zsh's (0) flag.
//
// Exit status: 0 with the names written, 1 when the registry cannot be reached or asked or
// the names cannot be written, 2 when given any word (it takes none).
#include <cstring>
#include <string>

#include "platform/base/StandardDescriptors.h"
#include "platform/base/String16.h"
#include "platform/base/String8.h"
#include "platform/base/TextOutput.h"
#include "platform/base/Vector.h"
#include "platform/ipc/ServiceManager.h"
#include "platform/ipc/Status.h"
#include "platform/unix/DefaultProcess.h"

namespace {

constexpr const char* kName = "service-names";

int fail(const std::string& line, int status) {
    platform::logLine(kName, line);
    return status;
}

}  // namespace

int main(int argc, char*[]) {
    // Before anything opens a descriptor: a socket must never be taken for standard output.
    platform::guardStandardDescriptors();
    if (argc > 1) return fail("takes no words", 2);

    platform::sp<platform::ServiceManager> registry = platform::defaultServiceManager();
    if (!registry) return fail("cannot reach the registry", 1);
    platform::Vector<platform::String16> names;
    if (const platform::status_t status = registry->listServiceNames(&names); status != platform::OK) {
        return fail(std::string("the registry did not give its names: ") + platform::statusToString(status), 1);
    }

    // One write for the whole list: nothing is interleaved with it, and a reader that stops
    // early costs one failed write, not one a name.
    platform::String8 text;
    for (size_t i = 0; i < names.size(); ++i) {
        if (names[i].units().find(u'\0') != std::u16string::npos) continue;
        const std::string name = names[i].toUtf8();
        text.append(name.data(), name.size());
        text.append('\0');
    }
    platform::aout << text;
    if (const int error = platform::aout.error(); error != 0) {
        return fail(std::string("cannot write the names: ") + std::strerror(error), 1);
    }
    return 0;
}
