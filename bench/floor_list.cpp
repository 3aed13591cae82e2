// The floor for `dravik list`: one raw round trip and one write a service, nothing else. It is
// handed the endpoints of the service hosts and every service as ENDPOINT-INDEX:OBJECT-ID in the
// registry's order; it connects to each endpoint once, then for each service sends the interface query, reads the answer and writes the service's line,
// its number and the interface name. Exit 0 when every query was answered.
//   floor_list ENDPOINT... -- INDEX:ID...
#include <cstdlib>
#include <cstring>

#include "bench/FloorWire.h"

int main(int argc, char** argv) {
    using namespace floorwire;
    constexpr int kMaxEndpoints = 64;
    int fds[kMaxEndpoints];
    int endpoints = 0;
    int arg = 1;
    for (; arg < argc && std::strcmp(argv[arg], "--") != 0; ++arg) {
        if (endpoints == kMaxEndpoints) return 2;
        fds[endpoints] = connectTo(argv[arg]);
        if (fds[endpoints] < 0) return 3;
        ++endpoints;
    }
    if (arg == argc) return 2;
    ++arg;

    unsigned char frame[256];
    unsigned char buffer[4096];
    char line[512];
    Reply reply;
    for (uint64_t number = 0; arg < argc; ++arg, ++number) {
        char* rest = nullptr;
        const long index = std::strtol(argv[arg], &rest, 10);
        if (index < 0 || index >= endpoints || *rest != ':') return 2;
        const uint64_t object = std::strtoull(rest + 1, nullptr, 10);
        const int fd = fds[index];

        Out out{frame, frame + sizeof frame};
        endRequest(out, beginRequest(out, number + 1, object, kInterfaceQuery));
        if (out.full || !sendAll(fd, frame, static_cast<size_t>(out.at - frame)) ||
            !readReply(fd, buffer, sizeof buffer, &reply) || reply.callId != number + 1 || reply.status != 0) {
            return 3;
        }

        size_t length = 0;
        char digits[24];
        size_t count = 0;
        uint64_t n = number;
        do {
            digits[count++] = static_cast<char>('0' + n % 10);
            n /= 10;
        } while (n != 0);
        while (count > 0) line[length++] = digits[--count];
        std::memcpy(line + length, "\t: [", 4);
        length += 4;
        const long units = stringOf(reply, line + length, sizeof line - length - 2);
        if (units < 0) return 3;
        length += static_cast<size_t>(units);
        line[length++] = ']';
        line[length++] = '\n';
        if (::write(1, line, length) != static_cast<ssize_t>(length)) return 3;
    }
    for (int i = 0; i < endpoints; ++i) ::close(fds[i]);
    return 0;
}
