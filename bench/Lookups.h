// Registry lookups as the benchmarks' clients make them, by hand over FloorWire: one client's
// loop, a raw server's answer to them, and one real reply for it to answer with.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench/FloorWire.h"

namespace bench {

// One client's loop: lookups of the names, one after another, from the `first`, until `stop`;
// the count done, or -1 when a lookup failed. Its first request carries a hello.
inline long lookupLoop(int fd, const std::vector<std::string>& names, size_t first, const std::atomic<bool>& stop) {
    unsigned char frame[512];
    unsigned char buffer[4096];
    floorwire::Reply reply;
    long done = 0;
    uint64_t callId = 1;
    for (size_t i = first; !stop.load(std::memory_order_relaxed); ++i, ++callId) {
        const std::string& name = names[i % names.size()];
        floorwire::Out out{frame, frame + sizeof frame};
        if (done == 0) floorwire::hello(out);
        const floorwire::Request request = floorwire::beginRequest(out, callId, 0, floorwire::kRegistryLookup);
        out.units(floorwire::kString16, name.data(), name.size());
        floorwire::endRequest(out, request);
        if (!floorwire::sendAll(fd, frame, static_cast<size_t>(out.at - frame)) ||
            !floorwire::readReply(fd, buffer, sizeof buffer, &reply) || reply.callId != callId ||
            reply.status != 0 || reply.objectCount != 1) {
            return -1;
        }
        ++done;
    }
    return done;
}

// A raw server's answer to what `buffer` holds (`*have` bytes of `capacity`): every whole request
// is answered with `reply`, its call id set to the request's (a hello asks for no answer), then
// `workNs` spent spinning, as a real server's work; the rest is kept for the next read. False
// when a send failed or a frame fills the buffer.
inline bool answerAll(int fd, std::string& reply, unsigned char* buffer, size_t capacity, size_t* have, long workNs = 0) {
    size_t at = 0;
    while (*have - at >= 4 && *have - at >= 4 + floorwire::get32(buffer + at)) {
        const size_t length = 4 + floorwire::get32(buffer + at);
        if (length >= 13 && buffer[at + 4] == floorwire::kRequest) {
            std::memcpy(reply.data() + 5, buffer + at + 5, 8);
            if (!floorwire::sendAll(fd, reinterpret_cast<const unsigned char*>(reply.data()), reply.size())) return false;
            if (workNs > 0) {
                const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(workNs);
                while (std::chrono::steady_clock::now() < until) {
                }
            }
        }
        at += length;
    }
    std::memmove(buffer, buffer + at, *have - at);
    *have -= at;
    return *have < capacity;
}

// The registry's whole reply frame to a lookup of `name`; empty when it did not answer.
inline std::string registryLookupReply(const std::string& socket, const std::string& name) {
    const int fd = floorwire::connectTo(socket.c_str());
    if (fd < 0) return {};
    unsigned char frame[512];
    unsigned char buffer[4096];
    floorwire::Out out{frame, frame + sizeof frame};
    floorwire::hello(out);
    const floorwire::Request request = floorwire::beginRequest(out, 1, 0, floorwire::kRegistryLookup);
    out.units(floorwire::kString16, name.data(), name.size());
    floorwire::endRequest(out, request);
    floorwire::Reply answer;
    std::string reply;
    if (floorwire::sendAll(fd, frame, static_cast<size_t>(out.at - frame)) &&
        floorwire::readReply(fd, buffer, sizeof buffer, &answer)) {
        reply.assign(reinterpret_cast<const char*>(buffer), static_cast<size_t>(answer.end - buffer));
    }
    ::close(fd);
    return reply;
}

}  // namespace bench
