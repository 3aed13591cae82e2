// A peer that speaks the wire by hand, for tests that must behave as no well-made client would:
// connect without a hello, send what they like, read frames one by one.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <dirent.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/ipc/Frame.h"

namespace e2e {

// A raw connection to a Unix address ("@NAME" abstract, else a path); -1 when refused. Its
// sends give up after the bound instead of blocking on a peer that does not read.
inline int connectRaw(const std::string& address,
                      std::chrono::milliseconds sendBound = std::chrono::milliseconds(2000)) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval limit{};
    limit.tv_sec = static_cast<time_t>(sendBound.count() / 1000);
    limit.tv_usec = static_cast<suseconds_t>((sendBound.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    const size_t length = std::min(address.size(), sizeof where.sun_path - 1);
    std::memcpy(where.sun_path, address.data(), length);
    if (address.starts_with("@")) where.sun_path[0] = '\0';
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&where), size) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Every byte, or false when the peer went or a send timed out.
inline bool sendAll(int fd, const std::string& bytes) {
    const char* at = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        const ssize_t sent = ::send(fd, at, left, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        at += sent;
        left -= static_cast<size_t>(sent);
    }
    return true;
}

// Reads one whole frame within the bound; false on an end, an error or the bound.
inline bool readFrame(int fd, std::chrono::steady_clock::time_point deadline, platform::Frame* out) {
    std::string bytes;
    auto take = [&](size_t want) {
        while (bytes.size() < want) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0) return false;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char buffer[4096];
            const ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, want - bytes.size()), 0);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            bytes.append(buffer, static_cast<size_t>(got));
        }
        return true;
    };
    if (!take(4)) return false;
    const uint32_t length = platform::frameLength(bytes.data());
    if (length > platform::MAX_FRAME_PAYLOAD || !take(4 + length)) return false;
    return platform::decodeFramePayload(bytes.data() + 4, length, out) == platform::OK;
}

// The descriptors a process holds open now; -1 when /proc does not say.
inline long openDescriptors(pid_t pid) {
    DIR* folder = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!folder) return -1;
    long count = 0;
    while (const dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(folder);
    return count;
}

}  // namespace e2e
