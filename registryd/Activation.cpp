/*
 * Takes over a listening Unix socket that the process was started with, as announced in the
 * LISTEN_ environment variables. The variables are read and then removed, whatever follows, and
 * they count only if they name this process. Descriptor 3 must then prove to be a listening Unix
 * stream socket with an address before it is owned. None means no socket was meant for this
 * process; Failed means one was announced but cannot be used, with the reason in `error`.
 */
#include "registryd/Activation.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace registryd {

namespace {

constexpr int kFirstListenFd = 3;

// A plain decimal number without sign or blanks; false for anything else.
bool parseDecimal(const char* text, unsigned long* out) {
    if (text == nullptr || *text == '\0') return false;
    unsigned long value = 0;
    for (const char* at = text; *at != '\0'; ++at) {
        if (*at < '0' || *at > '9') return false;
        const auto digit = static_cast<unsigned long>(*at - '0');
        // Tests for overflow before it happens. With a 64-bit maximum of 18446744073709551615, the
        // value 1844674407370955161 may still take the digit 5 but not 6.
        if (value > (static_cast<unsigned long>(-1) - digit) / 10) return false;
        value = value * 10 + digit;
    }
    *out = value;
    return true;
}

bool socketOption(int fd, int option, int* value, std::string* error) {
    socklen_t length = sizeof *value;
    if (::getsockopt(fd, SOL_SOCKET, option, value, &length) == 0) return true;
    *error = std::string("descriptor 3 is not a socket: ") + std::strerror(errno);
    return false;
}

bool describeAddress(int fd, ActivatedSocket* out, std::string* error) {
    sockaddr_un address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        *error = std::string("getsockname on descriptor 3: ") + std::strerror(errno);
        return false;
    }
    const size_t pathOffset = offsetof(sockaddr_un, sun_path);
    // An unbound socket reports only the address family, so the length ends before the path. Past
    // this test the path has at least one byte, which front() below needs.
    if (length <= pathOffset) {
        *error = "the socket on descriptor 3 is bound to no address";
        return false;
    }
    // The reported length can exceed the structure when a path fills it without a terminator, so
    // it is capped.
    const std::string_view path(address.sun_path, std::min<size_t>(length - pathOffset, sizeof address.sun_path));
    if (path.front() == '\0') {
        // A leading zero byte marks an abstract name, shown with '@' in its place. It has no file,
        // so no mode is read.
        out->address = '@';
        out->address.append(path.substr(1));
        out->anyUser = false;
        return true;
    }
    out->address = std::string(path.substr(0, path.find('\0')));
    struct stat file;
    if (::stat(out->address.c_str(), &file) != 0) {
        *error = "cannot read the mode of the socket file \"" + out->address + "\": " + std::strerror(errno);
        return false;
    }
    out->mode = file.st_mode & 0777;
    // True when group or others have any permission bit: 0600 gives false, 0660 true.
    out->anyUser = (out->mode & 0077) != 0;
    return true;
}

}  // namespace

Activation takeActivatedSocket(ActivatedSocket* out, std::string* error) {
    const char* pidText = std::getenv("LISTEN_PID");
    const char* fdsText = std::getenv("LISTEN_FDS");
    unsigned long pid = 0;
    unsigned long count = 0;
    const bool ours = parseDecimal(pidText, &pid) && pid == static_cast<unsigned long>(::getpid());
    const bool counted = parseDecimal(fdsText, &count);
    // Copied because unsetenv may invalidate the pointer, and the error message below still needs
    // the text.
    const std::string fdsCopy = fdsText != nullptr ? fdsText : "";
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    if (!ours) return Activation::None;

    if (!counted) {
        *error = "socket activation: LISTEN_FDS is not a number: \"" + fdsCopy + "\"";
        return Activation::Failed;
    }
    if (count != 1) {
        *error = "socket activation: expected exactly one socket, LISTEN_FDS is " + std::to_string(count);
        return Activation::Failed;
    }
    const int fd = kFirstListenFd;
    std::string why;
    int domain = 0;
    int type = 0;
    int listening = 0;
    if (!socketOption(fd, SO_DOMAIN, &domain, &why) || !socketOption(fd, SO_TYPE, &type, &why) ||
        !socketOption(fd, SO_ACCEPTCONN, &listening, &why)) {
        *error = "socket activation: " + why;
        return Activation::Failed;
    }
    if (domain != AF_UNIX || type != SOCK_STREAM) {
        *error = "socket activation: descriptor 3 is not a Unix stream socket";
        return Activation::Failed;
    }
    if (listening == 0) {
        *error = "socket activation: the socket on descriptor 3 is not listening";
        return Activation::Failed;
    }
    if (!describeAddress(fd, out, &why)) {
        *error = "socket activation: " + why;
        return Activation::Failed;
    }
    // Handed over without close-on-exec; nothing this daemon starts should hold it.
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    // Ownership passes only here; on each failure above, descriptor 3 stays open and `listener` is
    // unchanged.
    out->listener = platform::UniqueFd(fd);
    return Activation::Taken;
}

}  // namespace registryd
