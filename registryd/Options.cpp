#include "registryd/Options.h"

#include <cstdio>
#include <string_view>

#include "platform/base/String16.h"
#include "platform/ipc/ServiceManager.h"
#include "platform/unix/RegistryAddress.h"
#include "platform/ipc/ServiceRegistry.h"

namespace registryd {

const char* const kVersion = "registryd " DRAVIK_VERSION "\n";

const char* const kUsage =
    "Usage: registryd [--socket PATH] [--mode OCTAL] [--any-user] [--max-connections-per-uid N]\n"
    "                 [--max-names-per-connection N] [--max-partial-bytes-per-uid BYTES]\n"
    "                 [--max-incomplete-connections N] [--max-queued-output BYTES]\n"
    "                 [--version] [-h|--help]\n"
    "Serves the registry of named services on a Unix domain socket, in the foreground, until\n"
    "SIGINT or SIGTERM, then removes its socket and exits with status 0.\n"
    "\n"
    "  --socket PATH  listen at PATH (default /run/registry.sock); \"@NAME\" listens on NAME in\n"
    "                 the abstract namespace, where there is no file. A socket at PATH that no\n"
    "                 one answers on is replaced; a live one, or a file that is not a socket,\n"
    "                 is left alone and the daemon does not start.\n"
    "  --mode OCTAL   permissions of the socket file, 0 to 0777 (default 0600: its owner\n"
    "                 only). A mode that opens it to the group or to others also lets peers\n"
    "                 of other users in; otherwise only this user and root may connect. An\n"
    "                 abstract socket has no file and takes no mode.\n"
    "  --any-user     admit peers of every user (on an abstract socket, only this user and\n"
    "                 root are admitted without it)\n"
    "  --max-connections-per-uid N\n"
    "                 connections a user may hold at once (default 256); root and this\n"
    "                 daemon's own user have no limit\n"
    "  --max-names-per-connection N\n"
    "                 names one connection may register (default 10000)\n"
    "  --max-partial-bytes-per-uid BYTES\n"
    "                 bytes of requests not yet complete held for one user (default 16777216)\n"
    "  --max-incomplete-connections N\n"
    "                 connections that have not yet sent a whole request (default 64)\n"
    "  --max-queued-output BYTES\n"
    "                 answers queued for one peer that it has not read; past it the peer is\n"
    "                 not read until it takes them (default 4194304)\n"
    "  --version      print the version and exit\n"
    "  -h, --help     print this text and exit\n"
    "\n"
    "Numbers are decimal. A peer over a limit is refused and the others are served on.\n"
    "The daemon logs one line at start, one per registration and per dropped name; refusals\n"
    "of one kind are summarised, at most one line a second.\n"
    "Started by socket activation (LISTEN_PID, LISTEN_FDS=1), it serves the socket on descriptor\n"
    "3 instead, admits whom that socket file's mode admits, and takes no --socket or --mode.\n"
    "Exit status: 0 after a stop signal, 1 when it cannot serve at PATH, 2 on a usage error.\n";

namespace {

std::string quoted(std::string_view text) {
    return platform::quoteForLog(platform::String16(text.data(), text.size()));
}

bool parseMode(std::string_view text, mode_t* mode) {
    if (text.empty()) return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '7') return false;
        value = value * 8 + static_cast<unsigned>(c - '0');
        if (value > 0777) return false;
    }
    *mode = static_cast<mode_t>(value);
    return true;
}

// Decimal digits only, no sign, no leading zero (so "010" is not taken for eight or for ten).
bool parseCount(std::string_view text, uint64_t max, uint64_t* out) {
    if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) return false;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const auto digit = static_cast<uint64_t>(c - '0');
        if (value > (max - digit) / 10) return false;
        value = value * 10 + digit;
    }
    if (value < 1) return false;
    *out = value;
    return true;
}

struct CountOption {
    const char* name;
    uint64_t Options::*field;
    uint64_t max;
};

// Limits large enough for any real machine and small enough that no sum of them overflows.
const CountOption kCounts[] = {
    {"--max-connections-per-uid", &Options::maxConnectionsPerUid, 1u << 20},
    {"--max-names-per-connection", &Options::maxNamesPerConnection, 1u << 24},
    {"--max-partial-bytes-per-uid", &Options::maxPartialBytesPerUid, uint64_t{1} << 40},
    {"--max-incomplete-connections", &Options::maxIncompleteConnections, 1u << 20},
    {"--max-queued-output", &Options::maxQueuedOutput, uint64_t{1} << 40},
};

std::string octal(mode_t mode) {
    char text[16];
    std::snprintf(text, sizeof text, "0%03o", static_cast<unsigned>(mode & 0777));
    return text;
}

}  // namespace

bool isAbstract(const std::string& address) { return !address.empty() && address[0] == '@'; }

bool admitsOtherUsers(const Options& options) {
    return options.anyUser || (!isAbstract(options.socket) && (options.mode & 0077) != 0);
}

Parsed parseOptions(int argc, const char* const* argv, Options* options, std::string* error) {
    options->socket = platform::DEFAULT_REGISTRY_SOCKET;
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        std::string_view option = word;
        std::string_view value;
        bool inlineValue = false;
        if (const size_t equals = word.find('='); word.starts_with("--") && equals != std::string_view::npos) {
            option = word.substr(0, equals);
            value = word.substr(equals + 1);
            inlineValue = true;
        }
        auto takeValue = [&]() -> bool {
            if (inlineValue) return true;
            if (i + 1 >= argc) return false;
            value = argv[++i];
            return true;
        };
        auto fail = [&](std::string message) {
            *error = std::move(message);
            return Parsed::UsageError;
        };
        const CountOption* count = nullptr;
        for (const CountOption& candidate : kCounts) {
            if (option == candidate.name) count = &candidate;
        }
        if ((option == "--help" || option == "--version" || option == "--any-user") && inlineValue) {
            return fail(std::string(option) + " takes no value");
        } else if (option == "--help" || word == "-h") {
            options->help = true;
        } else if (option == "--version") {
            options->version = true;
        } else if (option == "--any-user") {
            options->anyUser = true;
        } else if (option == "--socket") {
            if (!takeValue()) return fail("--socket needs a PATH");
            if (value.empty()) return fail("--socket needs a PATH, not an empty word");
            if (value == "@") return fail("--socket needs a NAME after \"@\"");
            options->socket = std::string(value);
            options->socketGiven = true;
        } else if (option == "--mode") {
            if (!takeValue()) return fail("--mode needs an octal mode");
            if (!parseMode(value, &options->mode)) {
                return fail("--mode takes an octal mode from 0 to 0777, not " + quoted(value));
            }
            options->modeGiven = true;
        } else if (count) {
            if (!takeValue()) return fail(std::string(count->name) + " needs a number");
            if (!parseCount(value, count->max, &(options->*count->field))) {
                return fail(std::string(count->name) + " takes a decimal number from 1 to " +
                            std::to_string(count->max) + ", not " + quoted(value));
            }
        } else {
            return fail("unknown argument " + quoted(word));
        }
    }
    if (options->help) return Parsed::Help;
    if (options->version) return Parsed::Version;
    if (options->modeGiven && isAbstract(options->socket)) {
        *error = "--mode applies to a socket file, and " + quoted(options->socket) +
                 " is abstract: use --any-user to admit other users";
        return Parsed::UsageError;
    }
    return Parsed::Run;
}

std::string describeStart(const Options& options, uid_t self) {
    std::string line = "serving at " + quoted(options.socket);
    const std::string us = "uid " + std::to_string(self) + (self == 0 ? "" : " and root");
    if (isAbstract(options.socket)) {
        line += options.anyUser ? "; admits every uid" : "; admits " + us + " (abstract socket)";
    } else {
        // An activated socket's mode is the one its file had when the daemon started.
        const std::string mode = options.activated ? " (mode " + octal(options.mode) + ", activated)"
                                                   : " (mode " + octal(options.mode) + ")";
        line += admitsOtherUsers(options) ? mode + "; admits every uid that the mode lets connect" : mode + "; admits " + us;
    }
    line += "; quotas: " + std::to_string(options.maxConnectionsPerUid) + " connections a uid (" +
            (self == 0 ? std::string("root") : "root and uid " + std::to_string(self)) + " exempt), " +
            std::to_string(options.maxNamesPerConnection) + " names a connection, " +
            std::to_string(options.maxPartialBytesPerUid) + " bytes of partial requests a uid, " +
            std::to_string(options.maxIncompleteConnections) + " incomplete connections";
    return line;
}

}  // namespace registryd
