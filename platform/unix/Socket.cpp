#include "platform/unix/Socket.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform {

namespace {

bool makeAddress(const std::string& address, sockaddr_un* out, socklen_t* length) {
    std::memset(out, 0, sizeof *out);
    out->sun_family = AF_UNIX;
    const bool abstract = !address.empty() && address[0] == '@';
    // A path must leave room for its terminator; an abstract name has none.
    const size_t room = sizeof out->sun_path - (abstract ? 0 : 1);
    if (address.empty() || address.size() > room || address.find('\0') != std::string::npos) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(out->sun_path, address.data(), address.size());
    if (abstract) out->sun_path[0] = '\0';
    *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() + (abstract ? 0 : 1));
    return true;
}

}  // namespace

UniqueFd connectUnix(const std::string& address, int64_t timeoutMs) {
    sockaddr_un addr;
    socklen_t length;
    if (!makeAddress(address, &addr, &length)) return UniqueFd();
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return fd;
    if (timeoutMs > 0) {
        // A connect to a full backlog waits as long as the send timeout allows.
        timeval limit{static_cast<time_t>(timeoutMs / 1000), static_cast<suseconds_t>((timeoutMs % 1000) * 1000)};
        // Without it the connect below could wait for ever.
        if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) < 0) return UniqueFd();
    }
    int result;
    do {
        result = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), length);
    } while (result < 0 && errno == EINTR);
    if (result < 0) return UniqueFd();
    return fd;
}

bool setNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

UniqueFd listenUnix(const std::string& address, mode_t mode, std::string* error) {
    sockaddr_un addr;
    socklen_t length;
    if (!makeAddress(address, &addr, &length)) {
        *error = "socket address too long or empty";
        return UniqueFd();
    }
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        *error = std::string("socket: ") + std::strerror(errno);
        return fd;
    }
    const bool abstract = address[0] == '@';
    // A socket file is made under a name of its own, given its mode and made to listen, and only
    // then put in place: whoever finds the file at the address can connect to it, with the
    // access it will keep. An address too long for the staging name is bound in place.
    std::string bound = address;
    if (!abstract) {
        const std::string staging = address + ".new" + std::to_string(::getpid());
        sockaddr_un stagingAddr;
        socklen_t stagingLength;
        if (makeAddress(staging, &stagingAddr, &stagingLength)) {
            ::unlink(staging.c_str());
            addr = stagingAddr;
            length = stagingLength;
            bound = staging;
        }
    }
    // The socket file is created with no access at all and opened up to `mode` only once it
    // exists, so no one outside `mode` can connect in between.
    mode_t previous = 0;
    if (!abstract) previous = ::umask(0777);
    int result = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), length);
    int bindErrno = errno;
    if (!abstract) ::umask(previous);
    if (result < 0) {
        *error = std::string("bind: ") + std::strerror(bindErrno);
        return UniqueFd();
    }
    if (!abstract && ::chmod(bound.c_str(), mode) < 0) {
        *error = std::string("chmod: ") + std::strerror(errno);
        ::unlink(bound.c_str());
        return UniqueFd();
    }
    if (::listen(fd.get(), 128) < 0) {
        *error = std::string("listen: ") + std::strerror(errno);
        if (!abstract) ::unlink(bound.c_str());
        return UniqueFd();
    }
    // Never over a file that appeared at the address meanwhile: that is somebody's. A file
    // system that cannot rename without replacing takes a second link instead, which no more
    // replaces anything.
    if (bound != address) {
        int placed = ::renameat2(AT_FDCWD, bound.c_str(), AT_FDCWD, address.c_str(), RENAME_NOREPLACE);
        if (placed < 0 && (errno == EINVAL || errno == ENOSYS)) {
            placed = ::link(bound.c_str(), address.c_str());
            const int linkErrno = errno;
            ::unlink(bound.c_str());
            errno = linkErrno;
        }
        if (placed < 0) {
            *error = std::string("bind: ") + std::strerror(errno == EEXIST ? EADDRINUSE : errno);
            ::unlink(bound.c_str());
            return UniqueFd();
        }
    }
    return fd;
}

bool sendAll(int fd, const void* bytes, size_t length) {
    const char* at = static_cast<const char*>(bytes);
    while (length > 0) {
        ssize_t sent = ::send(fd, at, length, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        at += sent;
        length -= static_cast<size_t>(sent);
    }
    return true;
}

bool receiveAll(int fd, void* bytes, size_t length) {
    char* at = static_cast<char*>(bytes);
    while (length > 0) {
        ssize_t got = ::recv(fd, at, length, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) return false;
        at += got;
        length -= static_cast<size_t>(got);
    }
    return true;
}

bool peerCredentials(int fd, PeerCredentials* out) {
    ucred cred{};
    socklen_t length = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) < 0) return false;
    out->uid = cred.uid;
    out->pid = cred.pid;
    return true;
}

}  // namespace platform
