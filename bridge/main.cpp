// dravik-bridge: the device's end of a link. Run by ssh (or any program that carries a byte
// stream) it speaks the link on its standard input and output; with --listen it serves the
// link at a local socket, a session per connection of this user's or root's, for a forwarded
// socket. It reaches the registry REGISTRY_SOCKET names, and nothing else it was not handed.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bridge/Bridge.h"
#include "platform/base/StandardDescriptors.h"
#include "platform/base/TextOutput.h"
#include "platform/unix/Socket.h"

namespace {

constexpr const char* kName = "dravik-bridge";
constexpr const char* kUsage =
    "usage: dravik-bridge [--listen SOCKET] [--version] [-h|--help]\n"
    "  Speaks the link on standard input and output, or serves it at SOCKET\n"
    "  (a path, or @name), and reaches the registry REGISTRY_SOCKET names.\n";

void say(const std::string& line) { platform::logLine(kName, line); }

void put(int fd, const std::string& text) {
    for (size_t at = 0; at < text.size();) {
        const ssize_t done = ::write(fd, text.data() + at, text.size() - at);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return;
        at += static_cast<size_t>(done);
    }
}

int listen(const std::string& address) {
    std::string error;
    platform::UniqueFd listener = platform::listenUnix(address, 0600, &error);
    if (!listener.valid()) {
        say("cannot listen at " + address + ": " + error);
        return 1;
    }
    // Each session is a child of its own, reaped by the system.
    std::signal(SIGCHLD, SIG_IGN);
    for (;;) {
        const int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            say(std::string("cannot accept: ") + std::strerror(errno));
            return 1;
        }
        platform::UniqueFd peerFd(fd);
        platform::PeerCredentials peer;
        // The bridge acts as its own user: only that user, or root, may have it act.
        if (!platform::peerCredentials(fd, &peer) || (peer.uid != ::getuid() && peer.uid != 0)) continue;
        const pid_t child = ::fork();
        if (child == 0) {
            listener.reset();
            std::string why;
            const int status = bridge::runSession(fd, fd, &why);
            if (!why.empty()) say(why);
            ::_exit(status);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    platform::guardStandardDescriptors();
    std::signal(SIGPIPE, SIG_IGN);
    if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        put(STDOUT_FILENO, kUsage);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        put(STDOUT_FILENO, std::string(kName) + " " DRAVIK_VERSION "\n");
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "--listen") == 0) return listen(argv[2]);
    if (argc != 1) {
        put(STDERR_FILENO, kUsage);
        return 2;
    }
    std::string why;
    const int status = bridge::runSession(STDIN_FILENO, STDOUT_FILENO, &why);
    if (!why.empty()) say(why);
    return status;
}
