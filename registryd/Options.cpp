/*
 * Turns the command line into an Options and puts into words what the daemon will do with it.
 * parseOptions takes the words from left to right, writing each value into the Options as it goes,
 * so a repeated option keeps its last value; checks that involve two options wait until all words
 * are read. The numeric limits go through one table instead of a branch each. On a usage error the
 * Options may already be partly changed, and only the message is of use. admitsOtherUsers and
 * describeStart read the finished Options and share isAbstract with the parser, so all three agree
 * on which addresses have no file.
 */
#include "registryd/Options.h"

#include <cstdio>
#include <string_view>

#include "platform/base/String16.h"
#include "platform/ipc/ServiceManager.h"
#include "platform/unix/RegistryAddress.h"
#include "platform/ipc/ServiceRegistry.h"

namespace registryd {

// Joined by the compiler from adjacent literals, so the macro has to expand to a string literal.
const char* const kVersion = "registryd " DRAVIK_VERSION "\n";

// Plain text that nothing ties to the code: a changed default, or a limit added to kCounts, has to
// be changed here by hand as well. The upper bounds in kCounts are not listed here; a user meets
// them in the error for a number out of range.
const char* const kUsage =
    "Usage: registryd [--socket PATH] [--mode OCTAL] [--any-user] [--policy FILE] [LIMITS...]\n"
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
    "  --policy FILE  who may own which name: lines \"own PATTERN WHO\", first match wins,\n"
    "                 names no line matches open to all (see registryd(8)); read again on\n"
    "                 SIGHUP, the old policy kept when the file has an error, is not a\n"
    "                 regular file or is empty where the old had rules\n"
    "\n"
    "Limits. Each user other than root and this daemon's own has the first budget; root and\n"
    "this daemon's own user each have the trusted one; every user together has the total.\n"
    "  --max-connections-per-uid N      (default 256)\n"
    "  --max-connections-trusted N      (default 2048)\n"
    "  --max-connections N              total (default 8192, lowered to the descriptor\n"
    "                                   limit less the reserve)\n"
    "  --descriptor-reserve N           descriptors kept free to turn peers away (default 64)\n"
    "  --max-names-per-connection N     names one connection may register (default 10000)\n"
    "  --max-name-bytes-per-uid BYTES   bytes of names, 256 a name beside its text\n"
    "                                   (default 33554432)\n"
    "  --max-name-bytes-trusted BYTES   (default 134217728)\n"
    "  --max-name-bytes BYTES           total (default 268435456)\n"
    "  --max-partial-bytes-per-uid BYTES\n"
    "                                   room held for requests not yet complete\n"
    "                                   (default 16777216)\n"
    "  --max-partial-bytes-trusted BYTES (default 67108864)\n"
    "  --max-partial-bytes BYTES        total (default 134217728)\n"
    "  --max-queued-bytes-per-uid BYTES room held for replies left unread (default 16777216)\n"
    "  --max-queued-bytes-trusted BYTES (default 67108864)\n"
    "  --max-queued-bytes BYTES         total (default 134217728)\n"
    "  --max-incomplete-connections N   connections of a user that have not yet sent a\n"
    "                                   whole request (default 64)\n"
    "  --max-queued-output BYTES        replies queued for one peer that it has not read;\n"
    "                                   past it the peer is not read until it takes them\n"
    "                                   (default 4194304)\n"
    "  --version      print the version and exit\n"
    "  -h, --help     print this text and exit\n"
    "\n"
    "Numbers are decimal. A registration past a budget is refused with QUOTA_EXCEEDED, a\n"
    "connection past one is turned away with TOO_MANY_PEERS, and the others are served on;\n"
    "but first its user's longest idle connection, if it has one, is let go to make room.\n"
    "The daemon logs one line at start, and lines of registrations, drops and refusals as they\n"
    "happen while they are few, summarised once a second past a rate. The log never holds up\n"
    "the daemon: when its reader stalls, lines are dropped and counted.\n"
    "Started by socket activation (LISTEN_PID, LISTEN_FDS=1), it serves the socket on descriptor\n"
    "3 instead, admits whom that socket file's mode admits, and takes no --socket or --mode.\n"
    "Exit status: 0 after a stop signal, 1 when it cannot serve at PATH or read its policy, 2 on\n"
    "a usage error.\n";

namespace {

std::string quoted(std::string_view text) {
    return platform::quoteForLog(platform::String16(text.data(), text.size()));
}

// Reads octal with or without leading zeros, so "600" and "0600" are the same mode. `mode` is
// written only on success.
bool parseMode(std::string_view text, mode_t* mode) {
    if (text.empty()) return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '7') return false;
        value = value * 8 + static_cast<unsigned>(c - '0');
        // Tested at each digit, so a long word cannot overflow: "1000" reaches 512, past 0777
        // (511), and is refused at its last digit.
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
        // Asks whether value * 10 + digit would pass max without computing it, so nothing
        // overflows. With max 1048576, "1048577" comes to its last digit with value 104857, more
        // than (1048576 - 7) / 10 = 104856, and is refused; "1048576" is compared with 104857 and
        // passes. max must be at least 9, or max - digit would wrap.
        if (value > (max - digit) / 10) return false;
        value = value * 10 + digit;
    }
    // "0" gets past the test for leading zeros and is refused here, so no limit can be set to zero
    // or switched off that way.
    if (value < 1) return false;
    *out = value;
    return true;
}

// One numeric option: its full name, the member of Options it sets and the largest value it takes,
// itself allowed. The parser's loop needs no change for a new limit, only a row in the table; the
// member must be a uint64_t for the pointer to fit.
struct CountOption {
    const char* name;
    uint64_t Options::*field;
    uint64_t max;
};

// Limits large enough for any real machine and small enough that no sum of them overflows.
const CountOption kCounts[] = {
    {"--max-connections-per-uid", &Options::maxConnectionsPerUid, 1u << 20},
    {"--max-connections-trusted", &Options::maxConnectionsTrusted, 1u << 20},
    {"--max-connections", &Options::maxConnections, 1u << 20},
    {"--descriptor-reserve", &Options::descriptorReserve, 1u << 20},
    {"--max-names-per-connection", &Options::maxNamesPerConnection, 1u << 24},
    {"--max-name-bytes-per-uid", &Options::maxNameBytesPerUid, uint64_t{1} << 40},
    {"--max-name-bytes-trusted", &Options::maxNameBytesTrusted, uint64_t{1} << 40},
    {"--max-name-bytes", &Options::maxNameBytes, uint64_t{1} << 40},
    {"--max-partial-bytes-per-uid", &Options::maxPartialBytesPerUid, uint64_t{1} << 40},
    {"--max-partial-bytes-trusted", &Options::maxPartialBytesTrusted, uint64_t{1} << 40},
    {"--max-partial-bytes", &Options::maxPartialBytes, uint64_t{1} << 40},
    {"--max-queued-bytes-per-uid", &Options::maxQueuedBytesPerUid, uint64_t{1} << 40},
    {"--max-queued-bytes-trusted", &Options::maxQueuedBytesTrusted, uint64_t{1} << 40},
    {"--max-queued-bytes", &Options::maxQueuedBytes, uint64_t{1} << 40},
    {"--max-incomplete-connections", &Options::maxIncompleteConnections, 1u << 20},
    {"--max-queued-output", &Options::maxQueuedOutput, uint64_t{1} << 40},
};

// Pads to three digits after a leading 0, so 0600 shows as "0600" and 7 as "0007". The mask drops
// the file type bits and keeps the text well within the buffer.
std::string octal(mode_t mode) {
    char text[16];
    std::snprintf(text, sizeof text, "0%03o", static_cast<unsigned>(mode & 0777));
    return text;
}

}  // namespace

// An empty address counts as a path; the test for it comes first because address[0] must not be
// looked at as a character of the name then.
bool isAbstract(const std::string& address) { return !address.empty() && address[0] == '@'; }

bool admitsOtherUsers(const Options& options) {
    // 0077 picks out the bits for group and others: 0660 leaves 0060 and admits other users, 0700
    // leaves nothing and does not. An abstract socket has no file, so its mode is not looked at
    // and only anyUser counts.
    return options.anyUser || (!isAbstract(options.socket) && (options.mode & 0077) != 0);
}

Parsed parseOptions(int argc, const char* const* argv, Options* options, std::string* error) {
    // Set before the words are read, so it stands unless --socket replaces it; whatever the caller
    // had put there is lost.
    options->socket = platform::DEFAULT_REGISTRY_SOCKET;
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        std::string_view option = word;
        std::string_view value;
        bool inlineValue = false;
        // Splits at the first "=" only, so "--socket=/run/a=b" gives the path "/run/a=b". Words
        // without the two dashes are left whole.
        if (const size_t equals = word.find('='); word.starts_with("--") && equals != std::string_view::npos) {
            option = word.substr(0, equals);
            value = word.substr(equals + 1);
            inlineValue = true;
        }
        // Gives the value written after "=", or else the next word, and moves i past that word so
        // that the loop does not read it as an option. It is false only when the words have run
        // out; an empty value counts as given, so --socket and --policy test for that themselves.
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
            // Whole names are compared, so "--max-connections" does not match the row of
            // "--max-connections-per-uid". The names in the table differ, so going on after a
            // match changes nothing.
            if (option == candidate.name) count = &candidate;
        }
        // Comes before the branches for these options: `option` has already lost its "=value", so
        // "--help=x" would otherwise pass for --help.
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
            // Kept apart from the path, which alone cannot show whether the user gave it or it is
            // the default.
            options->socketGiven = true;
        } else if (option == "--policy") {
            if (!takeValue()) return fail("--policy needs a FILE");
            if (value.empty()) return fail("--policy needs a FILE, not an empty word");
            options->policy = std::string(value);
        } else if (option == "--mode") {
            if (!takeValue()) return fail("--mode needs an octal mode");
            // Written straight into the Options, which is sound because parseMode leaves its
            // target alone when it fails.
            if (!parseMode(value, &options->mode)) {
                return fail("--mode takes an octal mode from 0 to 0777, not " + quoted(value));
            }
            options->modeGiven = true;
        } else if (count) {
            if (!takeValue()) return fail(std::string(count->name) + " needs a number");
            // count->field says which member to set, so this one branch serves the whole table. A
            // refused number leaves that member as it was.
            if (!parseCount(value, count->max, &(options->*count->field))) {
                return fail(std::string(count->name) + " takes a decimal number from 1 to " +
                            std::to_string(count->max) + ", not " + quoted(value));
            }
        } else {
            // Shows the whole word, with any "=value" the split took off.
            return fail("unknown argument " + quoted(word));
        }
    }
    // Tested after the loop, so a wrong word anywhere wins over --help: "--help --bogus" is a
    // usage error. With both --help and --version, help wins.
    if (options->help) return Parsed::Help;
    if (options->version) return Parsed::Version;
    // Waits for the end of the loop so that --mode and --socket may come in either order. It asks
    // modeGiven and not the mode, because the mode has a value even when the user gave none.
    if (options->modeGiven && isAbstract(options->socket)) {
        *error = "--mode applies to a socket file, and " + quoted(options->socket) +
                 " is abstract: use --any-user to admit other users";
        return Parsed::UsageError;
    }
    return Parsed::Run;
}

// Builds the line from the Options as they stand at the call, so a limit lowered afterwards would
// still be shown at its old value.
std::string describeStart(const Options& options, uid_t self) {
    std::string line = "serving at " + quoted(options.socket);
    // Reads "uid 1000 and root" for an ordinary user and just "uid 0" for root, who would
    // otherwise be named twice.
    const std::string us = "uid " + std::to_string(self) + (self == 0 ? "" : " and root");
    if (isAbstract(options.socket)) {
        line += options.anyUser ? "; admits every uid" : "; admits " + us + " (abstract socket)";
    } else {
        // An activated socket's mode is the one its file had when the daemon started.
        const std::string mode = options.activated ? " (mode " + octal(options.mode) + ", activated)"
                                                   : " (mode " + octal(options.mode) + ")";
        // The mode is shown either way. Even with anyUser the text says "that the mode lets
        // connect", since the permissions of the socket file still apply.
        line += admitsOtherUsers(options) ? mode + "; admits every uid that the mode lets connect" : mode + "; admits " + us;
    }
    // Puts the three budgets in the order that the heading before them names: with the limits the
    // usage text gives as defaults, connections read "256/2048/8192", for an ordinary uid, for a
    // trusted one and for all together.
    auto three = [](uint64_t perUid, uint64_t trusted, uint64_t total) {
        return std::to_string(perUid) + "/" + std::to_string(trusted) + "/" + std::to_string(total);
    };
    // The middle heading names who has the trusted budget: "root and uid 1000", or "root" alone
    // when the daemon runs as root. The policy is added only when one was given.
    line += "; budgets a uid/" + (self == 0 ? std::string("root") : "root and uid " + std::to_string(self)) +
            " each/total: " + three(options.maxConnectionsPerUid, options.maxConnectionsTrusted, options.maxConnections) +
            " connections, " + three(options.maxNameBytesPerUid, options.maxNameBytesTrusted, options.maxNameBytes) +
            " bytes of names, " +
            three(options.maxPartialBytesPerUid, options.maxPartialBytesTrusted, options.maxPartialBytes) +
            " bytes of partial requests, " +
            three(options.maxQueuedBytesPerUid, options.maxQueuedBytesTrusted, options.maxQueuedBytes) +
            " bytes of unread replies; " + std::to_string(options.maxNamesPerConnection) + " names a connection, " +
            std::to_string(options.maxIncompleteConnections) + " incomplete connections a uid" +
            (options.policy.empty() ? std::string() : "; policy " + quoted(options.policy));
    return line;
}

}  // namespace registryd
