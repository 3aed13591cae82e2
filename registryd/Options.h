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
    // Budgets of a uid other than root and the daemon's own; root and the daemon's own uid
    // each have the larger trusted ones; every uid together has the total.
    uint64_t maxConnectionsPerUid = 256;
    uint64_t maxConnectionsTrusted = 2048;
    uint64_t maxConnections = 8192;
    uint64_t maxNamesPerConnection = 10000;
    uint64_t maxNameBytesPerUid = uint64_t{32} << 20;
    uint64_t maxNameBytesTrusted = uint64_t{128} << 20;
    uint64_t maxNameBytes = uint64_t{256} << 20;
    uint64_t maxPartialBytesPerUid = 16u << 20;
    uint64_t maxPartialBytesTrusted = uint64_t{64} << 20;
    uint64_t maxPartialBytes = uint64_t{128} << 20;
    uint64_t maxQueuedBytesPerUid = uint64_t{16} << 20;
    uint64_t maxQueuedBytesTrusted = uint64_t{64} << 20;
    uint64_t maxQueuedBytes = uint64_t{128} << 20;
    uint64_t maxIncompleteConnections = 64;
    // Every peer, root's too: a reader that does not read is not read either.
    uint64_t maxQueuedOutput = 4u << 20;
    // Descriptors kept free below the limit, so that a peer past the total can still be
    // accepted to be told why it is turned away.
    uint64_t descriptorReserve = 64;
    // Who may own which name; empty for none (every name open to every admitted uid).
    std::string policy;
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
