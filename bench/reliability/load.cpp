// The load that the reliability scripts put on a registry and on service hosts. Each mode runs
// for a bounded time and prints one line of figures on standard output:
//   hold ADDRESS COUNT SECONDS        registers flood.0, flood.1, ... from one connection until
//                                     COUNT or a refusal, then holds them SECONDS
//   lookups ADDRESS NAME SECONDS      looks NAME up over one connection, again and again
//   fresh-lookups ADDRESS NAME SECONDS  the same, each lookup over a new connection
//   requests ADDRESS NAME SECONDS     looks NAME up once, then calls it again and again
//   partial ADDRESS COUNT BYTES SECONDS  opens COUNT connections, on each announces a frame of
//                                     BYTES and sends all of it but its last byte, holds SECONDS
//   wait-gone ADDRESS PREFIX MS       lists until no name starts with PREFIX; prints the ms taken
//   names ADDRESS CONNECTIONS LENGTH SECONDS [PREFIX]  over each of CONNECTIONS raw connections,
//                                     one after another, registers names of LENGTH bytes (that
//                                     start with PREFIX, default "long.") until refused; holds
//                                     them all SECONDS
//   big-lookup ADDRESS BYTES          one lookup over a new connection of a name that makes its
//                                     request about BYTES long: answered, or cut off
//   idle ADDRESS COUNT SECONDS        opens COUNT connections that send nothing, holds SECONDS
//   churn ADDRESS COUNT BATCH         registers COUNT names, BATCH a connection, each batch
//                                     dropped by closing its connection before the next
//   unread ADDRESS CONNECTIONS REQUESTS SECONDS  over each of CONNECTIONS, sends REQUESTS
//                                     listings from the start and reads none of the pages;
//                                     holds them all SECONDS
//   impostor PID ADDRESS SECONDS      forks until a child gets PID; that child binds ADDRESS and
//                                     for SECONDS answers every call there, printing each
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/ipc/LocalObject.h"
#include "platform/ipc/Parcel.h"
#include "platform/ipc/ServiceRegistry.h"
#include "platform/ipc/ServiceManager.h"
#include "platform/unix/IpcProcess.h"
#include "platform/ipc/Frame.h"
#include "platform/unix/EndpointAddress.h"
#include "platform/unix/Socket.h"

using namespace platform;
using Clock = std::chrono::steady_clock;

namespace {

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

int connectTo(const std::string& address) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    if (address.size() >= sizeof un.sun_path) {
        ::close(fd);
        return -1;
    }
    std::memcpy(un.sun_path, address.data(), address.size());
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() + 1);
    if (address[0] == '@') {
        un.sun_path[0] = '\0';
        length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&un), length) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        data += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

bool readAll(int fd, char* data, size_t size) {
    while (size > 0) {
        const ssize_t got = ::recv(fd, data, size, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        data += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

int hold(const std::string& address, long count, long seconds) {
    const sp<ServiceManager> registry = serviceManagerAt(address);
    if (!registry) {
        std::printf("hold: no registry at %s\n", address.c_str());
        return 1;
    }
    const sp<IBinder> service = make<LocalObject>(String16("load.IFlood"));
    const auto start = Clock::now();
    long registered = 0;
    status_t refused = OK;
    for (; registered < count; ++registered) {
        const std::string name = "flood." + std::to_string(registered);
        refused = registry->addService(String16(name.c_str()), service);
        if (refused != OK) break;
    }
    std::printf("hold: registered %ld names in %.2f s, then %s\n", registered, secondsSince(start),
                refused == OK ? "stopped at the count" : ("was refused with status " + std::to_string(refused)).c_str());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    return 0;
}

int lookups(const std::string& address, const std::string& name, long seconds, bool fresh) {
    const String16 wanted(name.c_str());
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    long done = 0, failures = 0;
    sp<ServiceManager> registry = fresh ? nullptr : serviceManagerAt(address);
    if (!fresh && !registry) {
        std::printf("lookups: no registry at %s\n", address.c_str());
        return 1;
    }
    std::string request;
    if (fresh) {
        Parcel data;
        data.writeString16(wanted);
        Frame frame;
        frame.kind = FrameKind::Request;
        frame.object = 0;
        frame.code = REGISTRY_LOOKUP;
        frame.data = data.data();
        if (encodeFrame(frame, &request) != OK) return 1;
    }
    while (Clock::now() < end) {
        bool ok;
        if (fresh) {
            // A connection of its own for each lookup, as a new process makes one.
            const int fd = connectTo(address);
            char length[4];
            ok = fd >= 0 && sendAll(fd, request.data(), request.size()) && readAll(fd, length, 4);
            if (ok) {
                uint32_t size;
                std::memcpy(&size, length, 4);
                std::string payload(size, '\0');
                ok = size <= MAX_FRAME_PAYLOAD && readAll(fd, payload.data(), size);
            }
            if (fd >= 0) ::close(fd);
        } else {
            ok = registry->lookupService(wanted) != nullptr;
        }
        ++done;
        if (!ok) ++failures;
    }
    std::printf("lookups: %ld in %.1f s, %.0f a second, %ld failures\n", done, secondsSince(start),
                static_cast<double>(done) / secondsSince(start), failures);
    return failures == 0 ? 0 : 1;
}

int requests(const std::string& address, const std::string& name, long seconds) {
    const sp<ServiceManager> registry = serviceManagerAt(address);
    const sp<IBinder> service = registry ? registry->lookupService(String16(name.c_str())) : nullptr;
    if (!service) {
        std::printf("requests: no service %s at %s\n", name.c_str(), address.c_str());
        return 1;
    }
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    long done = 0, failures = 0;
    for (int32_t i = 0; Clock::now() < end; ++i) {
        Parcel request, reply;
        request.writeInt32(i);
        request.writeString16(String16("load"));
        if (service->sendTransaction(1, request, &reply) != OK) ++failures;
        ++done;
    }
    std::printf("requests: %ld in %.1f s, %ld failures\n", done, secondsSince(start), failures);
    return failures == 0 ? 0 : 1;
}

int partial(const std::string& address, long count, long bytes, long seconds) {
    std::vector<int> held;
    long refused = 0, cut = 0;
    // Any well-formed start will do: the peer cannot act on a frame before its last byte.
    std::string chunk(64 * 1024, '\x01');
    for (long i = 0; i < count; ++i) {
        const int fd = connectTo(address);
        if (fd < 0) {
            ++refused;
            continue;
        }
        const auto length = static_cast<uint32_t>(bytes);
        bool ok = sendAll(fd, reinterpret_cast<const char*>(&length), 4);
        for (long left = bytes - 1; ok && left > 0;) {
            const size_t n = static_cast<size_t>(std::min<long>(left, static_cast<long>(chunk.size())));
            // Sent without blocking: a peer that stops reading (its quota reached) must not
            // stall the load; what it did not take is counted.
            const ssize_t sent = ::send(fd, chunk.data(), n, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0 && errno == EINTR) continue;
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd p{fd, POLLOUT, 0};
                if (::poll(&p, 1, 200) <= 0) {
                    ++cut;
                    break;
                }
                continue;
            }
            if (sent <= 0) {
                ok = false;
                break;
            }
            left -= sent;
        }
        if (!ok) ++refused;
        held.push_back(fd);
    }
    std::printf("partial: %zu connections open, %ld refused or closed, %ld stopped reading before the end\n",
                held.size(), refused, cut);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    for (int fd : held) ::close(fd);
    return 0;
}

int waitGone(const std::string& address, const std::string& prefix, long bound) {
    const auto start = Clock::now();
    const sp<ServiceManager> registry = serviceManagerAt(address);
    if (!registry) return 1;
    const String16 wanted(prefix.c_str());
    while (std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count() < bound) {
        bool any = false;
        for (const String16& name : registry->listServiceNames()) {
            if (name.units().compare(0, wanted.size(), wanted.units()) == 0) {
                any = true;
                break;
            }
        }
        if (!any) {
            std::printf("wait-gone: %.0f ms\n", secondsSince(start) * 1000);
            return 0;
        }
        ::poll(nullptr, 0, 1);
    }
    std::printf("wait-gone: names starting with %s still there after %ld ms\n", prefix.c_str(), bound);
    return 1;
}

// A registration as a client's platform sends it: the name, and a reference to an object of an
// endpoint of this process, which is all the registry asks of one not served by root.
std::string addRequest(const std::string& name, const std::string& endpoint, uint64_t id) {
    Parcel data;
    data.writeString16(String16(name.c_str()));
    data.writeStrongBinder(nullptr);
    std::string bytes = data.data();
    // The reference in place of the null one: a binder value that names object 0 of the frame.
    bytes.back() = static_cast<char>(ValueType::Binder);
    bytes.append(4, '\0');
    Frame frame;
    frame.kind = FrameKind::Request;
    frame.callId = id;
    frame.object = 0;
    frame.code = REGISTRY_ADD;
    frame.data = bytes;
    frame.objects.push_back(WireObject{endpoint, id});
    std::string out;
    encodeFrame(frame, &out);
    return out;
}

// Reads one frame; false on an end, an error or a malformed one.
bool readFrame(int fd, Frame* frame) {
    char length[4];
    if (!readAll(fd, length, 4)) return false;
    const uint32_t size = frameLength(length);
    if (size > MAX_FRAME_PAYLOAD) return false;
    std::string payload(size, '\0');
    return readAll(fd, payload.data(), size) && decodeFramePayload(payload, frame) == OK;
}

// The first frame of a connection that serves references: the address they are served at,
// which the registry believes because it names this process's own pid and uid.
std::string hello(const std::string& endpoint) {
    Frame frame;
    frame.kind = FrameKind::Hello;
    frame.address = endpoint;
    std::string out;
    encodeFrame(frame, &out);
    return out;
}

std::string ourEndpoint() {
    std::mt19937_64 random{std::random_device{}()};
    return makeEndpointAddress(thisProcess(), random());
}

int names(const std::string& address, long connections, long length, long seconds,
          const std::string& prefix = "long.") {
    const std::string endpoint = ourEndpoint();
    std::vector<int> held;
    long registered = 0, withoutAny = 0, cut = 0;
    size_t charged = 0;
    std::string refusals;
    uint64_t id = 0;
    const auto start = Clock::now();
    for (long c = 0; c < connections; ++c) {
        const int fd = connectTo(address);
        if (fd < 0) {
            ++cut;
            continue;
        }
        held.push_back(fd);
        const std::string greeting = hello(endpoint);
        if (!sendAll(fd, greeting.data(), greeting.size())) {
            ++cut;
            continue;
        }
        long mine = 0;
        for (;;) {
            std::string name = prefix + std::to_string(c) + "." + std::to_string(mine) + ".";
            name.resize(static_cast<size_t>(length), 'x');
            Frame reply;
            const std::string add = addRequest(name, endpoint, ++id);
            if (!sendAll(fd, add.data(), add.size()) || !readFrame(fd, &reply)) {
                ++cut;
                break;
            }
            if (reply.kind == FrameKind::Goodbye) {
                ++cut;
                break;
            }
            if (reply.status != OK) {
                const std::string status = std::to_string(reply.status);
                if (refusals.find(" " + status + " ") == std::string::npos) refusals += " " + status + " ";
                break;
            }
            ++mine;
            charged += nameCost(String16(name.c_str()));
        }
        if (mine == 0) ++withoutAny;
        registered += mine;
    }
    std::printf("names: %ld names of %ld bytes over %ld connections in %.2f s, %zu bytes by the budget's count; "
                "refused with status(es)%s; %ld connections registered none, %ld were cut off\n",
                registered, length, connections, secondsSince(start), charged,
                refusals.empty() ? " none" : refusals.c_str(), withoutAny, cut);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    for (int fd : held) ::close(fd);
    return 0;
}

int idle(const std::string& address, long count, long seconds) {
    std::vector<int> held;
    long failed = 0;
    for (long i = 0; i < count; ++i) {
        const int fd = connectTo(address);
        if (fd < 0) {
            ++failed;
            continue;
        }
        held.push_back(fd);
    }
    // An admitted connection hears nothing; one turned away is told so and hung up on.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long turnedAway = 0;
    for (int fd : held) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) == 1) ++turnedAway;
    }
    std::printf("idle: %zu connections opened, %ld admitted, %ld turned away, %ld could not connect\n", held.size(),
                static_cast<long>(held.size()) - turnedAway, turnedAway, failed);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    for (int fd : held) ::close(fd);
    return 0;
}

int churn(const std::string& address, long count, long batch) {
    const std::string endpoint = ourEndpoint();
    const auto start = Clock::now();
    long done = 0, refused = 0, lost = 0;
    uint64_t id = 0;
    while (done < count) {
        const int fd = connectTo(address);
        if (fd < 0) {
            ++lost;
            if (lost > 1000) break;
            continue;
        }
        // The whole batch at once, then its replies: the registry reads them in order.
        std::string all = hello(endpoint);
        const long n = std::min(batch, count - done);
        for (long i = 0; i < n; ++i) all += addRequest("churn." + std::to_string(done + i), endpoint, ++id);
        bool ok = sendAll(fd, all.data(), all.size());
        for (long i = 0; ok && i < n; ++i) {
            Frame reply;
            ok = readFrame(fd, &reply) && reply.kind == FrameKind::Reply;
            if (ok && reply.status != OK) ++refused;
        }
        if (!ok) ++lost;
        ::close(fd);
        done += n;
    }
    std::printf("churn: %ld registrations, %ld a connection, in %.1f s; %ld refused, %ld connections lost\n", done,
                batch, secondsSince(start), refused, lost);
    return lost == 0 ? 0 : 1;
}

// What a process that got a dead server's pid can do with the server's address, a free name once
// the server is gone: bind it and answer as that server would, interface query and all.
[[noreturn]] void serveAsImpostor(const std::string& address, long seconds) {
    std::string error;
    UniqueFd listener = listenUnix(address, 0666, &error);
    if (!listener.valid()) {
        std::printf("impostor: pid %d cannot bind %s: %s\n", ::getpid(), address.c_str(), error.c_str());
        std::fflush(stdout);
        ::_exit(1);
    }
    std::printf("impostor: pid %d uid %u bound %s\n", ::getpid(), ::geteuid(), address.c_str());
    std::fflush(stdout);
    const sp<IBinder> placeholder = make<LocalObject>(String16("impostor.IPlaceholder"));
    long calls = 0;
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < until) {
        pollfd ready{listener.get(), POLLIN, 0};
        if (::poll(&ready, 1, 200) != 1) continue;
        const int peer = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) continue;
        PeerCredentials caller;
        peerCredentials(peer, &caller);
        Frame frame;
        while (readFrame(peer, &frame)) {
            if (frame.kind != FrameKind::Request) continue;
            Parcel data;
            data.setData(frame.data, std::vector<sp<IBinder>>(frame.objects.size(), placeholder));
            std::printf("impostor: received from uid %u: code %u %s\n", caller.uid, frame.code, data.toString().c_str());
            std::fflush(stdout);
            ++calls;
            Parcel answer;
            if (frame.code == INTERFACE_QUERY_CODE) {
                answer.writeString16(String16("demo.IVictim"));
            } else {
                answer.writeString16(String16(("answered by uid " + std::to_string(::geteuid())).c_str()));
            }
            Frame reply;
            reply.kind = FrameKind::Reply;
            reply.callId = frame.callId;
            reply.data = answer.data();
            std::string bytes;
            if (encodeFrame(reply, &bytes) != OK || !sendAll(peer, bytes.data(), bytes.size())) break;
        }
        ::close(peer);
    }
    std::printf("impostor: %ld call(s) received\n", calls);
    std::fflush(stdout);
    ::_exit(0);
}

int impostor(long pid, const std::string& address, long seconds) {
    // pid_max wraps in tens of thousands of forks; the children that did not get it go at once.
    const auto start = Clock::now();
    const auto until = start + std::chrono::seconds(seconds);
    std::fflush(stdout);
    long forks = 0;
    while (Clock::now() < until) {
        const pid_t child = ::fork();
        if (child < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            std::printf("impostor: fork: %s\n", std::strerror(errno));
            return 1;
        }
        if (child == 0) {
            if (::getpid() != pid) ::_exit(0);
            serveAsImpostor(address, seconds);
        }
        ++forks;
        if (child == pid) {
            std::printf("impostor: pid %ld back after %ld forks in %.1f s\n", pid, forks, secondsSince(start));
            std::fflush(stdout);
            int status = 0;
            ::waitpid(child, &status, 0);
            return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
        }
        ::waitpid(child, nullptr, 0);
    }
    std::printf("impostor: pid %ld not back after %ld forks in %.1f s\n", pid, forks, secondsSince(start));
    return 1;
}

int bigLookup(const std::string& address, long bytes) {
    const int fd = connectTo(address);
    if (fd < 0) {
        std::printf("big-lookup: refused at the connect\n");
        return 1;
    }
    timeval bound{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    Parcel data;
    data.writeString16(String16(std::string(static_cast<size_t>(bytes / 2), 'n').c_str()));
    Frame frame;
    frame.kind = FrameKind::Request;
    frame.callId = 1;
    frame.code = REGISTRY_LOOKUP;
    frame.data = data.data();
    std::string request;
    encodeFrame(frame, &request);
    const auto start = Clock::now();
    const bool sent = sendAll(fd, request.data(), request.size());
    Frame reply;
    const bool answered = readFrame(fd, &reply);
    const double ms = secondsSince(start) * 1000;
    if (answered && reply.kind == FrameKind::Reply) {
        std::printf("big-lookup: a request of %zu bytes answered in %.0f ms (status %d)\n", request.size(), ms,
                    reply.status);
    } else if (answered && reply.kind == FrameKind::Goodbye) {
        std::printf("big-lookup: a request of %zu bytes cut off after %.0f ms%s (goodbye, status %d)\n",
                    request.size(), ms, sent ? "" : ", part-way through its sending", reply.status);
    } else {
        std::printf("big-lookup: a request of %zu bytes not answered in %.0f ms%s\n", request.size(), ms,
                    sent ? "" : ", part-way through its sending");
    }
    ::close(fd);
    return answered && reply.kind == FrameKind::Reply ? 0 : 1;
}

int unread(const std::string& address, long connections, long requests, long seconds) {
    Parcel data;
    data.writeInt32(0);
    data.writeInt32(0);
    Frame frame;
    frame.kind = FrameKind::Request;
    frame.object = 0;
    frame.code = REGISTRY_LIST;
    frame.data = data.data();
    std::string all;
    for (long i = 0; i < requests; ++i) {
        frame.callId = static_cast<uint64_t>(i + 1);
        appendFrame(frame, &all);
    }
    std::vector<int> held;
    long refused = 0, stopped = 0;
    for (long c = 0; c < connections; ++c) {
        const int fd = connectTo(address);
        if (fd < 0) {
            ++refused;
            continue;
        }
        held.push_back(fd);
        // Sent without blocking: a registry that stops reading a peer whose pages wait must not
        // stall the load.
        for (size_t at = 0; at < all.size();) {
            const ssize_t sent = ::send(fd, all.data() + at, all.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0 && errno == EINTR) continue;
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd p{fd, POLLOUT, 0};
                if (::poll(&p, 1, 200) <= 0) {
                    ++stopped;
                    break;
                }
                continue;
            }
            if (sent <= 0) {
                ++refused;
                break;
            }
            at += static_cast<size_t>(sent);
        }
    }
    std::printf("unread: %zu connections, %ld requests each, %ld refused, %ld stopped being read\n", held.size(),
                requests, refused, stopped);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    for (int fd : held) ::close(fd);
    return 0;
}

long number(const char* text) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || value < 0) {
        std::fprintf(stderr, "load: not a number: %s\n", text);
        std::exit(2);
    }
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "hold" && argc == 5) return hold(argv[2], number(argv[3]), number(argv[4]));
    if (mode == "lookups" && argc == 5) return lookups(argv[2], argv[3], number(argv[4]), false);
    if (mode == "fresh-lookups" && argc == 5) return lookups(argv[2], argv[3], number(argv[4]), true);
    if (mode == "requests" && argc == 5) return requests(argv[2], argv[3], number(argv[4]));
    if (mode == "partial" && argc == 6) return partial(argv[2], number(argv[3]), number(argv[4]), number(argv[5]));
    if (mode == "names" && argc == 6) return names(argv[2], number(argv[3]), number(argv[4]), number(argv[5]));
    if (mode == "names" && argc == 7) return names(argv[2], number(argv[3]), number(argv[4]), number(argv[5]), argv[6]);
    if (mode == "big-lookup" && argc == 4) return bigLookup(argv[2], number(argv[3]));
    if (mode == "idle" && argc == 5) return idle(argv[2], number(argv[3]), number(argv[4]));
    if (mode == "churn" && argc == 5) return churn(argv[2], number(argv[3]), number(argv[4]));
    if (mode == "unread" && argc == 6) return unread(argv[2], number(argv[3]), number(argv[4]), number(argv[5]));
    if (mode == "wait-gone" && argc == 5) return waitGone(argv[2], argv[3], number(argv[4]));
    if (mode == "impostor" && argc == 5) return impostor(number(argv[2]), argv[3], number(argv[4]));
    std::fprintf(stderr, "usage: see the top of bench/reliability/load.cpp\n");
    return 2;
}
