// The floor for `dravik list` with the tool's own round trips, over raw sockets: it connects to
// the registry's socket and sends the interface query to object 0 (the registry's first
// answer), takes every name in the registry's pages, then for each name one lookup from the
// registry and one interface query to the service, whose endpoint it connects to once; each endpoint's answer becomes the service's line. The output
// is held in one block and written when the block is full and at the end, as stdio buffers
// output to a pipe or a file: four system calls a service and a write every few dozen lines.
// With --each the block is written before every interface query instead, as dravik list
// must write it: the end of one line with the head of the next, five system calls a service.
// Exit 0 when every answer was what it should be.
//   floor_list_path REGISTRY-SOCKET [--each]
#include <cstdint>
#include <cstring>

#include "bench/FloorWire.h"

namespace {

using namespace floorwire;

constexpr size_t kFrameBytes = 4 + (size_t{1} << 20) + 64;  // the largest frame: a full page
constexpr size_t kNameBytes = size_t{8} << 20;
constexpr int kMaxEndpoints = 64;
constexpr size_t kBlock = 4096;  // what stdio uses for a pipe or a file here

// Untouched pages cost nothing: only what a listing fills becomes resident.
unsigned char gPage[kFrameBytes];
unsigned char gNames[kNameBytes];  // each name: u32 count of units, then the units as they came

struct Output {
    char block[kBlock];
    size_t used = 0;
    bool failed = false;

    void flush() {
        size_t at = 0;
        while (at < used && !failed) {
            const ssize_t wrote = ::write(1, block + at, used - at);
            if (wrote <= 0) failed = true;
            at += wrote > 0 ? static_cast<size_t>(wrote) : 0;
        }
        used = 0;
    }
    void put(const char* text, size_t length) {
        while (length > 0) {
            if (used == kBlock) flush();
            const size_t part = length < kBlock - used ? length : kBlock - used;
            std::memcpy(block + used, text, part);
            used += part;
            text += part;
            length -= part;
        }
    }
    void number(uint64_t n) {
        char digits[24];
        size_t count = 0;
        do {
            digits[count++] = static_cast<char>('0' + n % 10);
            n /= 10;
        } while (n != 0);
        char text[24];
        for (size_t i = 0; i < count; ++i) text[i] = digits[count - 1 - i];
        put(text, count);
    }
    // ASCII, each unit of 128 and above as '?', as floor_list shows an interface.
    void units(const unsigned char* bytes, uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) {
            const unsigned unit = bytes[2 * i] | static_cast<unsigned>(bytes[2 * i + 1]) << 8;
            const char c = unit < 0x80 ? static_cast<char>(unit) : '?';
            put(&c, 1);
        }
    }
};

Output gOut;

bool roundTrip(int fd, const unsigned char* frame, const Out& out, unsigned char* buffer, size_t capacity,
               uint64_t callId, Reply* reply) {
    return !out.full && sendAll(fd, frame, static_cast<size_t>(out.at - frame)) &&
           readReply(fd, buffer, capacity, reply) && reply->callId == callId && reply->status == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && !(argc == 3 && std::strcmp(argv[2], "--each") == 0)) return 2;
    const bool each = argc == 3;
    unsigned char frame[4096];
    unsigned char buffer[4096];
    Reply reply;
    uint64_t callId = 0;

    const int registry = connectTo(argv[1]);
    if (registry < 0) return 3;
    Out out{frame, frame + sizeof frame};
    endRequest(out, beginRequest(out, ++callId, 0, kInterfaceQuery));
    if (!roundTrip(registry, frame, out, buffer, sizeof buffer, callId, &reply)) return 3;

    // Every name first, as the tool takes them, page by page.
    size_t namesUsed = 0;
    uint64_t services = 0;
    for (uint64_t position = 0; position != ~uint64_t{0};) {
        out = Out{frame, frame + sizeof frame};
        const Request list = beginRequest(out, ++callId, 0, kRegistryList);
        out.u8(kInt32);
        out.u32(static_cast<uint32_t>(position));
        out.u8(kInt32);
        out.u32(static_cast<uint32_t>(position >> 32));
        endRequest(out, list);
        if (!roundTrip(registry, frame, out, gPage, sizeof gPage, callId, &reply)) return 3;
        In in(reply);
        int32_t count = 0;
        if (!in.i32(&count) || count < 0) return 3;
        for (int32_t i = 0; i < count; ++i) {
            const unsigned char* units = nullptr;
            uint32_t length = 0;
            if (!in.units(kString16, &units, &length) || 4 + 2 * size_t{length} > kNameBytes - namesUsed) return 3;
            patch32(gNames + namesUsed, length);
            std::memcpy(gNames + namesUsed + 4, units, 2 * size_t{length});
            namesUsed += 4 + 2 * size_t{length};
            ++services;
        }
        int32_t low = 0, high = 0;
        if (!in.i32(&low) || !in.i32(&high)) return 3;
        const uint64_t next = static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32 | static_cast<uint32_t>(low);
        if (next != ~uint64_t{0} && next <= position) return 3;
        position = next;
    }

    gOut.put("Found ", 6);
    gOut.number(services);
    gOut.put(" services:\n", 11);

    char addresses[kMaxEndpoints][128];
    int fds[kMaxEndpoints];
    int endpoints = 0;
    size_t at = 0;
    for (uint64_t number = 0; number < services; ++number) {
        const uint32_t length = get32(gNames + at);
        const unsigned char* units = gNames + at + 4;
        at += 4 + 2 * size_t{length};

        out = Out{frame, frame + sizeof frame};
        const Request lookup = beginRequest(out, ++callId, 0, kRegistryLookup);
        out.rawUnits(kString16, units, length);
        endRequest(out, lookup);
        if (!roundTrip(registry, frame, out, buffer, sizeof buffer, callId, &reply)) return 3;
        char address[128];
        uint64_t object = 0;
        bool absent = false;
        const bool found = referenceOf(reply, address, sizeof address, &object, &absent);
        if (!found && !absent) return 3;

        gOut.number(number);
        gOut.put("\t", 1);
        gOut.units(units, length);
        gOut.put(": [", 3);
        if (each) gOut.flush();
        if (found) {
            int index = 0;
            while (index < endpoints && std::strcmp(addresses[index], address) != 0) ++index;
            out = Out{frame, frame + sizeof frame};
            if (index == endpoints) {
                if (endpoints == kMaxEndpoints) return 2;
                fds[index] = connectTo(address);
                if (fds[index] < 0) return 3;
                std::memcpy(addresses[index], address, sizeof address);
                ++endpoints;
            }
            endRequest(out, beginRequest(out, ++callId, object, kInterfaceQuery));
            if (!roundTrip(fds[index], frame, out, buffer, sizeof buffer, callId, &reply)) return 3;
            In in(reply);
            const unsigned char* name = nullptr;
            uint32_t count = 0;
            if (!in.units(kString16, &name, &count)) return 3;
            gOut.units(name, count);
        }
        gOut.put("]\n", 2);
    }
    gOut.flush();
    for (int i = 0; i < endpoints; ++i) ::close(fds[i]);
    ::close(registry);
    return gOut.failed ? 3 : 0;
}
