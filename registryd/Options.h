// registryd's command line, parsed apart from main so that it can be checked case by case.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

namespace registryd {

struct Options {
    std::string socket;  // PATH, or "@NAME" for the abstract namespace
    bool socketGiven = false;
    mode_t mode = 0600;
    bool modeGiven = false;
    // Admit peers of every uid: on an abstract socket, where no file mode can say who may
    // connect, or to let a filesystem socket's mode alone decide.
    bool anyUser = false;
    // Root and the daemon's own uid are exempt: they are its trusted peers.
    uint64_t maxConnectionsPerUid = 256;
    uint64_t maxNamesPerConnection = 10000;
    uint64_t maxPartialBytesPerUid = 16u << 20;
    uint64_t maxIncompleteConnections = 64;
    // Every peer, root's too: a reader that does not read is not read either.
    uint64_t maxQueuedOutput = 4u << 20;
    // Serving a socket handed over by socket activation; `mode` is then that socket file's.
    bool activated = false;
    bool help = false;
    bool version = false;
};

enum class Parsed { Run, Help, Version, UsageError };

// Fills `options` from argv[1..argc). On a usage error `error` says what is wrong, in one line.
Parsed parseOptions(int argc, const char* const* argv, Options* options, std::string* error);

bool isAbstract(const std::string& address);

// Whether peers of uids other than the daemon's own and root may connect.
bool admitsOtherUsers(const Options& options);

// The line the daemon logs at start: where it listens, whom it admits and its quotas.
std::string describeStart(const Options& options, uid_t self);

extern const char* const kUsage;
extern const char* const kVersion;

}  // namespace registryd
