// The one-round-trip floor for `dravik call`: handed the service's endpoint address and object
// id (no registry, no interface query), it connects there, sends one request (the interface
// token and one int32, as the call's request) and reads its reply; it writes nothing and exits 0
// when the reply says success.
//   floor_call ADDRESS OBJECT-ID CODE INTERFACE INT
#include <cstdlib>
#include <cstring>

#include "bench/FloorWire.h"

int main(int argc, char** argv) {
    if (argc != 6) return 2;
    const uint64_t object = std::strtoull(argv[2], nullptr, 10);
    const auto code = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
    const char* interface = argv[4];
    const auto value = static_cast<uint32_t>(std::atoi(argv[5]));
    const size_t units = std::strlen(interface);  // ASCII only: one unit a byte
    if (units > 200) return 2;

    const int fd = floorwire::connectTo(argv[1]);
    if (fd < 0) return 3;
    unsigned char frame[512];
    floorwire::Out out{frame, frame + sizeof frame};
    const floorwire::Request request = floorwire::beginRequest(out, 1, object, code);
    out.units(floorwire::kToken, interface, units);
    out.u8(floorwire::kInt32);
    out.u32(value);
    floorwire::endRequest(out, request);
    if (out.full || !floorwire::sendAll(fd, frame, static_cast<size_t>(out.at - frame))) return 3;

    unsigned char buffer[4096];
    floorwire::Reply reply;
    if (!floorwire::readReply(fd, buffer, sizeof buffer, &reply)) return 3;
    ::close(fd);
    return reply.callId == 1 && reply.status == 0 ? 0 : 1;
}
