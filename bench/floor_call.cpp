// The floor for `dravik call`: the least a process can do to make the same call. It is handed
// the service's endpoint address and object id (no registry lookup, no interface query), builds
// the request frame by hand, makes one round trip and exits 0 when the reply says success.
//   floor_call ADDRESS OBJECT-ID CODE INTERFACE INT
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

void put32(unsigned char*& at, uint32_t v) {
    for (int i = 0; i < 4; ++i) *at++ = static_cast<unsigned char>(v >> (8 * i));
}

bool readAll(int fd, unsigned char* into, size_t length) {
    while (length > 0) {
        const ssize_t got = ::read(fd, into, length);
        if (got <= 0) return false;
        into += got;
        length -= static_cast<size_t>(got);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) return 2;
    const char* address = argv[1];
    const uint64_t object = std::strtoull(argv[2], nullptr, 10);
    const auto code = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
    const char* interface = argv[4];
    const auto value = static_cast<uint32_t>(std::atoi(argv[5]));
    const size_t units = std::strlen(interface);  // ASCII only: one unit a byte
    if (units > 200) return 2;

    sockaddr_un peer{};
    peer.sun_family = AF_UNIX;
    const size_t addressLength = std::strlen(address);
    if (addressLength >= sizeof peer.sun_path) return 2;
    std::memcpy(peer.sun_path, address, addressLength);
    if (address[0] == '@') peer.sun_path[0] = '\0';
    const auto peerLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + addressLength +
                                                   (address[0] == '@' ? 0 : 1));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&peer), peerLength) < 0) return 3;

    // length, kind 1, call id, chain, object, code, flags, parcel (token, int32), object count 0
    unsigned char frame[512];
    unsigned char* at = frame + 4;
    *at++ = 1;
    put32(at, 1);
    put32(at, 0);
    put32(at, 1);
    put32(at, 0);
    put32(at, static_cast<uint32_t>(object));
    put32(at, static_cast<uint32_t>(object >> 32));
    put32(at, code);
    put32(at, 0);
    put32(at, static_cast<uint32_t>(5 + 2 * units + 5));
    *at++ = 0x03;
    put32(at, static_cast<uint32_t>(units));
    for (size_t i = 0; i < units; ++i) {
        *at++ = static_cast<unsigned char>(interface[i]);
        *at++ = 0;
    }
    *at++ = 0x01;
    put32(at, value);
    put32(at, 0);
    unsigned char* head = frame;
    put32(head, static_cast<uint32_t>(at - frame - 4));
    if (::send(fd, frame, static_cast<size_t>(at - frame), MSG_NOSIGNAL) != at - frame) return 3;

    unsigned char reply[4096];
    if (!readAll(fd, reply, 4)) return 3;
    const uint32_t length = reply[0] | reply[1] << 8 | reply[2] << 16 | static_cast<uint32_t>(reply[3]) << 24;
    if (length < 13 || length > sizeof reply || !readAll(fd, reply, length)) return 3;
    const uint32_t status = reply[9] | reply[10] << 8 | reply[11] << 16 | static_cast<uint32_t>(reply[12]) << 24;
    ::close(fd);
    return reply[0] == 2 && status == 0 ? 0 : 1;
}
