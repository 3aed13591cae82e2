// The floor for `dravik check NAME`: the same connect, round trips and output as the tool, over
// a raw socket. It connects to the registry's socket, sends the interface query to object 0
// (the registry's first answer), sends one lookup of NAME, and writes the one line the
// tool writes. Exit 0 when the registry answered both.
//   floor_check REGISTRY-SOCKET NAME
#include <cstring>

#include "bench/FloorWire.h"

int main(int argc, char** argv) {
    using namespace floorwire;
    if (argc != 3) return 2;
    const char* name = argv[2];
    const size_t nameLength = std::strlen(name);
    if (nameLength > 200) return 2;

    unsigned char frame[1024];
    unsigned char buffer[4096];
    Reply reply;
    const int registry = connectTo(argv[1]);
    if (registry < 0) return 3;

    Out out{frame, frame + sizeof frame};
    endRequest(out, beginRequest(out, 1, 0, kInterfaceQuery));
    if (out.full || !sendAll(registry, frame, static_cast<size_t>(out.at - frame)) ||
        !readReply(registry, buffer, sizeof buffer, &reply) || reply.status != 0) {
        return 3;
    }

    out = Out{frame, frame + sizeof frame};
    Request lookup = beginRequest(out, 2, 0, kRegistryLookup);
    out.units(kString16, name, nameLength);
    endRequest(out, lookup);
    if (out.full || !sendAll(registry, frame, static_cast<size_t>(out.at - frame)) ||
        !readReply(registry, buffer, sizeof buffer, &reply) || reply.status != 0) {
        return 3;
    }
    char address[128];
    uint64_t object = 0;
    bool absent = false;
    const bool found = referenceOf(reply, address, sizeof address, &object, &absent);
    if (!found && !absent) return 3;

    char line[300];
    size_t length = 0;
    const auto put = [&](const char* text, size_t count) {
        std::memcpy(line + length, text, count);
        length += count;
    };
    put("Service ", 8);
    put(name, nameLength);
    if (found) {
        put(": found\n", 8);
    } else {
        put(": not found\n", 12);
    }
    if (::write(1, line, length) != static_cast<ssize_t>(length)) return 3;
    ::close(registry);
    return 0;
}
