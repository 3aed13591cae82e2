// The floor for `dravik call NAME CODE i32 INT`: the same connects, round trips and output as
// the tool, over raw sockets. It connects to the registry's socket and sends the interface query
// to object 0 (the registry's first answer), sends one lookup of NAME and takes the endpoint
// address and object id out of its reply, connects to that endpoint and sends the interface
// query, then the call (the interface name from that query as its
// token, one int32), and writes one line to standard output. Exit 0 when every answer was
// what it should be.
//   floor_call_path REGISTRY-SOCKET NAME CODE INT
#include <cstdlib>
#include <cstring>

#include "bench/FloorWire.h"

namespace {

using namespace floorwire;

// Sends the frames built in `frame` and reads the one reply they ask for.
bool roundTrip(int fd, const unsigned char* frame, const Out& out, unsigned char* buffer, size_t capacity,
               uint64_t callId, Reply* reply) {
    return !out.full && sendAll(fd, frame, static_cast<size_t>(out.at - frame)) &&
           readReply(fd, buffer, capacity, reply) && reply->callId == callId && reply->status == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    const char* name = argv[2];
    const size_t nameLength = std::strlen(name);
    const auto code = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
    const auto value = static_cast<uint32_t>(std::atoi(argv[4]));
    if (nameLength > 200) return 2;

    unsigned char frame[1024];
    unsigned char buffer[4096];
    Reply reply;

    const int registry = connectTo(argv[1]);
    if (registry < 0) return 3;
    Out out{frame, frame + sizeof frame};
    endRequest(out, beginRequest(out, 1, 0, kInterfaceQuery));
    if (!roundTrip(registry, frame, out, buffer, sizeof buffer, 1, &reply)) return 3;

    out = Out{frame, frame + sizeof frame};
    Request lookup = beginRequest(out, 2, 0, kRegistryLookup);
    out.units(kString16, name, nameLength);
    endRequest(out, lookup);
    if (!roundTrip(registry, frame, out, buffer, sizeof buffer, 2, &reply)) return 3;
    char address[128];
    uint64_t object = 0;
    bool absent = false;
    if (!referenceOf(reply, address, sizeof address, &object, &absent)) return absent ? 1 : 3;

    const int service = connectTo(address);
    if (service < 0) return 3;
    out = Out{frame, frame + sizeof frame};
    endRequest(out, beginRequest(out, 3, object, kInterfaceQuery));
    if (!roundTrip(service, frame, out, buffer, sizeof buffer, 3, &reply)) return 3;
    char interface[256];
    const long units = stringOf(reply, interface, sizeof interface);
    if (units <= 0) return 1;

    out = Out{frame, frame + sizeof frame};
    Request call = beginRequest(out, 4, object, code);
    out.units(kToken, interface, static_cast<size_t>(units));
    out.u8(kInt32);
    out.u32(value);
    endRequest(out, call);
    if (!roundTrip(service, frame, out, buffer, sizeof buffer, 4, &reply)) return 3;

    // The tool renders the reply; its length is what the write costs, so the floor writes a
    // line of the reply's bytes in hexadecimal, a line of much the same size.
    char line[4096];
    size_t length = 0;
    std::memcpy(line, "Result: ", 8);
    length = 8;
    static const char digits[] = "0123456789abcdef";
    for (uint32_t i = 0; i < reply.dataSize && length + 3 < sizeof line; ++i) {
        line[length++] = digits[reply.data[i] >> 4];
        line[length++] = digits[reply.data[i] & 15];
    }
    line[length++] = '\n';
    if (::write(1, line, length) != static_cast<ssize_t>(length)) return 3;
    ::close(service);
    ::close(registry);
    return 0;
}
