/*
 * Turns servicehost's arguments into a list of services to register, or into a message saying what
 * is wrong with them. parseHostCommandLine reads the options first, then walks the rest in groups:
 * a kind word, looked up in kKinds for its operand count, and that many operands, which
 * parseOperands checks and stores in a ServiceEntry. Entries keep the order of the command line.
 * Text operands must be valid UTF-8 and numbers must lie in the range of their kind; the first
 * word that fails ends the parse with false.
 */
#include "servicehost/CommandLine.h"

#include <string_view>

#include "platform/base/String16.h"
#include "platform/ipc/ServiceRegistry.h"
#include "servicehost/ExampleServices.h"

namespace servicekit {

// The ranges in this text are written by hand, so a change to MAX_DELAY_MS or MAX_MANY_COUNT has
// to be made here too. DRAVIK_VERSION must be a string literal, as it is joined to its neighbours
// at compile time.
const char* const SERVICEHOST_USAGE =
    "Usage: servicehost [--socket PATH] [--any-user] [--version] [-h|--help]\n"
    "                   KIND OPERANDS... [KIND OPERANDS...]...\n"
    "Registers example services with the registry, in the order given, prints \"ready\" on\n"
    "standard output once all are registered, and serves them until SIGINT or SIGTERM.\n"
    "Each operand is one word, so a NAME may hold any text: spaces, ':', non-ASCII, a kind word;\n"
    "NAME, INTERFACE, PREFIX and TARGET must be valid UTF-8, as they are sent as UTF-16, and an\n"
    "INTERFACE holds no control characters but DEL (dravik list prints it on a terminal).\n"
    "\n"
    "Services:\n"
    "  echo NAME INTERFACE            answers every transaction with int32 code, int32 flags, then\n"
    "                                 a copy of every value of the request, token included\n"
    "  mute NAME INTERFACE            refuses the interface query (status -56) with INTERFACE as a\n"
    "                                 string in the reply; otherwise like echo\n"
    "  blank NAME                     reports an empty interface name; otherwise like echo\n"
    "  failing NAME INTERFACE STATUS  answers every transaction with STATUS (a non-zero decimal,\n"
    "                                 may be negative) and a reply holding int32 code and a string\n"
    "  slow NAME INTERFACE MS         waits MS milliseconds (0 to 3600000) before every answer,\n"
    "                                 the interface query's too; otherwise like echo\n"
    "  crashing NAME INTERFACE        kills its own process (SIGKILL) on the first transaction\n"
    "                                 other than the interface query\n"
    "  throwing NAME INTERFACE        throws an exception from its handler on every transaction\n"
    "                                 other than the interface query\n"
    "  bounce NAME INTERFACE          reads int32 DEPTH (0 to 64) and a reference PEER after the\n"
    "                                 token; when DEPTH > 0 and PEER is not null, calls PEER with\n"
    "                                 the same code and its own token, DEPTH - 1 and itself, then\n"
    "                                 answers int32 DEPTH and every value of PEER's reply (PEER's\n"
    "                                 failure status is its own); otherwise answers int32 DEPTH\n"
    "  many PREFIX COUNT INTERFACE    COUNT (1 to 1000000) echo services named PREFIX0, PREFIX1, ...\n"
    "  alias NAME TARGET              registers under NAME the service now registered as TARGET,\n"
    "                                 by whichever process; it stays registered, for as long as\n"
    "                                 this host runs, even after TARGET's own process is gone\n"
    "\n"
    "Options:\n"
    "  --socket PATH  the registry's socket (default: $REGISTRY_SOCKET, else /run/registry.sock)\n"
    "  --any-user     let processes of other users call these services (default: this user and\n"
    "                 root only)\n"
    "  --version      print the version (servicehost " DRAVIK_VERSION ") and exit\n"
    "  -h, --help     print this text and exit\n"
    "\n"
    "Exit status: 0 after a stop signal, 1 when the registry cannot be reached or refuses a\n"
    "registration, 2 on a usage error.\n";

// The usage text names the mute service's status as a number.
static_assert(MuteService::QUERY_STATUS == -56);

namespace {

// `operands` counts the words after the kind word, and `shape` is the form shown when too few of
// them are given.
struct KindWord {
    const char* word;
    ServiceKind kind;
    int operands;
    const char* shape;
};

// Each count must cover the highest index that parseOperands reads for that kind: slow has 3
// because it reads words[0] to words[2]. A new kind needs a row here, a case there and a line in
// the usage text.
constexpr KindWord kKinds[] = {
    {"echo", ServiceKind::Echo, 2, "echo NAME INTERFACE"},
    {"mute", ServiceKind::Mute, 2, "mute NAME INTERFACE"},
    {"blank", ServiceKind::Blank, 1, "blank NAME"},
    {"failing", ServiceKind::Failing, 3, "failing NAME INTERFACE STATUS"},
    {"slow", ServiceKind::Slow, 3, "slow NAME INTERFACE MS"},
    {"crashing", ServiceKind::Crashing, 2, "crashing NAME INTERFACE"},
    {"many", ServiceKind::Many, 3, "many PREFIX COUNT INTERFACE"},
    {"alias", ServiceKind::Alias, 2, "alias NAME TARGET"},
    {"throwing", ServiceKind::Throwing, 2, "throwing NAME INTERFACE"},
    {"bounce", ServiceKind::Bounce, 2, "bounce NAME INTERFACE"},
};

// Conversion to UTF-16 replaces bytes that are not UTF-8, so the messages about bad encoding use
// quotedBytes instead.
std::string quoted(const char* word) { return platform::quoteForLog(platform::String16(word)); }

// A plain decimal: an optional '-' when `min` is negative, then digits only, within [min, max].
bool parseDecimal(std::string_view text, int64_t min, int64_t max, int64_t* out) {
    bool negative = false;
    // When `min` is zero or more the '-' stays in the text and fails the digit test below, so "-5"
    // is refused as a delay.
    if (!text.empty() && text[0] == '-' && min < 0) {
        negative = true;
        text.remove_prefix(1);
    }
    // Catches both an empty word and a lone "-".
    if (text.empty()) return false;
    int64_t value = 0;
    // The limit applies to the digits without their sign. For STATUS it is 2147483648 after a '-'
    // and 2147483647 otherwise, so the lowest 32-bit value is accepted while its positive twin is
    // not.
    const int64_t limit = negative ? -min : max;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
        // Testing after every digit stops a long run of digits before it can overflow: with a
        // 32-bit range, `value` never passes ten times the limit plus 9, which int64_t holds
        // easily.
        if (value > limit) return false;
    }
    *out = negative ? -value : value;
    // The loop bounds only the size, so this is where a value below a positive `min` is refused: a
    // COUNT of "0" gets through the loop and fails here.
    return *out >= min && *out <= max;
}

// A word that is not valid UTF-8 would be sent with U+FFFD in place of its bad bytes: a name
// other than the one given, registered without a word of warning.
bool isUtf8(const char* word) { return platform::String16(word).toUtf8() == word; }

// The word byte for byte, as quoted() cannot show bytes that are not UTF-8.
std::string quotedBytes(std::string_view word) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (char c : word) {
        // Where char is signed, a byte such as 0xFF would be negative, and the shift below would
        // give an index outside kHex.
        const auto byte = static_cast<unsigned char>(c);
        // The quote and the backslash are escaped as well, so a backslash in the output can only
        // start an escape. Each escape has exactly two digits: the bytes 61 FF 62 come out as
        // "a\xffb".
        if (byte >= 0x20 && byte < 0x7F && c != '"' && c != '\\') {
            out.push_back(c);
        } else {
            out += "\\x";
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0xF]);
        }
    }
    return out + "\"";
}

// The C0 controls and the C1 controls (U+0080 to U+009F, two bytes in UTF-8): an interface
// name is printed by `dravik list` as it is, so one of these would reach the caller's terminal
// and could start an escape sequence or rewrite the line. DEL is let through: terminals ignore
// it, and the tests of the tool's display form use it to show that 7-bit bytes pass unchanged.
bool hasControlCharacter(std::string_view word) {
    for (size_t i = 0; i < word.size(); ++i) {
        const auto byte = static_cast<unsigned char>(word[i]);
        // In UTF-8 the bytes of a multi-byte character are all 0x80 or above, so this matches only
        // real C0 controls, tab and newline among them.
        if (byte < 0x20) return true;
        // In valid UTF-8 the byte after 0xC2 lies between 0x80 and 0xBF, so an upper bound is
        // enough: C2 85 (U+0085) is caught, and C2 A0, the no-break space, passes.
        if (byte == 0xC2 && i + 1 < word.size() && static_cast<unsigned char>(word[i + 1]) <= 0x9F) return true;
    }
    return false;
}

// `what` is the operand's name for the message. `into` is written only when the word passes.
bool parseText(const KindWord& kind, const char* what, const char* word, std::string* into, std::string* error) {
    if (!isUtf8(word)) {
        *error = std::string(kind.word) + ": " + what + " must be valid UTF-8, not " + quotedBytes(word);
        return false;
    }
    *into = word;
    return true;
}

// The encoding is checked first because the search for C1 controls relies on well-formed two-byte
// sequences.
bool parseInterface(const KindWord& kind, const char* word, std::string* into, std::string* error) {
    if (!parseText(kind, "INTERFACE", word, into, error)) return false;
    if (hasControlCharacter(word)) {
        *error = std::string(kind.word) + ": INTERFACE must hold no control characters, not " + quotedBytes(word);
        return false;
    }
    return true;
}

// `words` starts just past the kind word and must hold at least kind.operands words, which the
// caller makes sure of. The first is a name or prefix for every kind, so it is read before the
// switch.
bool parseOperands(const KindWord& kind, const char* const* words, ServiceEntry* entry, std::string* error) {
    entry->kind = kind.kind;
    if (!parseText(kind, kind.kind == ServiceKind::Many ? "PREFIX" : "NAME", words[0], &entry->name, error)) {
        return false;
    }
    int64_t number = 0;
    switch (kind.kind) {
        case ServiceKind::Echo:
        case ServiceKind::Mute:
        case ServiceKind::Crashing:
        case ServiceKind::Throwing:
        case ServiceKind::Bounce:
            return parseInterface(kind, words[1], &entry->interface, error);
        case ServiceKind::Blank:
            return true;
        case ServiceKind::Alias:
            return parseText(kind, "TARGET", words[1], &entry->target, error);
        case ServiceKind::Failing:
            if (!parseInterface(kind, words[1], &entry->interface, error)) return false;
            // The range includes zero, so zero is refused separately; "-0" parses to 0 and is
            // refused with it.
            if (!parseDecimal(words[2], INT32_MIN, INT32_MAX, &number) || number == 0) {
                *error = "failing: STATUS must be a non-zero decimal number in the 32-bit range, not " +
                         quoted(words[2]);
                return false;
            }
            entry->status = static_cast<int32_t>(number);
            return true;
        case ServiceKind::Slow:
            if (!parseInterface(kind, words[1], &entry->interface, error)) return false;
            if (!parseDecimal(words[2], 0, MAX_DELAY_MS, &number)) {
                *error = "slow: MS must be a decimal number from 0 to " + std::to_string(MAX_DELAY_MS) +
                         ", not " + quoted(words[2]);
                return false;
            }
            entry->delayMs = static_cast<uint32_t>(number);
            return true;
        case ServiceKind::Many:
            // For this kind the number comes before the interface, so COUNT is words[1] and
            // INTERFACE words[2], unlike failing and slow.
            if (!parseDecimal(words[1], 1, MAX_MANY_COUNT, &number)) {
                *error = "many: COUNT must be a decimal number from 1 to " + std::to_string(MAX_MANY_COUNT) +
                         ", not " + quoted(words[1]);
                return false;
            }
            entry->count = static_cast<uint32_t>(number);
            return parseInterface(kind, words[2], &entry->interface, error);
    }
    // Every kind in kKinds returns from its own case, so this is reached only by a kind that has
    // none.
    return false;
}

}  // namespace

bool parseHostCommandLine(int argc, const char* const* argv, HostCommandLine* out, std::string* error) {
    int at = 1;
    // Options come before the first service only: after it every word is a kind or an operand,
    // so a name or a negative STATUS that looks like an option is taken as it is.
    for (; at < argc; ++at) {
        const std::string_view word = argv[at];
        // Ends the options and is itself skipped, so the next word is read as a kind even if it
        // starts with '-'.
        if (word == "--") {
            ++at;
            break;
        }
        // The first word without a leading '-' is left in place for the loop over services. A lone
        // "-" does not stop here and is reported as an unknown option.
        if (!word.starts_with("-")) break;
        if (word == "--help" || word == "-h") {
            out->help = true;
        } else if (word == "--version") {
            out->version = true;
        } else if (word == "--any-user") {
            out->anyUser = true;
        } else if (word == "--socket" || word.starts_with("--socket=")) {
            std::string_view path;
            if (word == "--socket") {
                if (at + 1 >= argc) {
                    *error = "--socket needs a PATH";
                    return false;
                }
                // Takes the next word whatever it looks like, even one that starts with '-', and
                // moves `at` onto it so that the loop's own step goes past it.
                path = argv[++at];
            } else {
                // sizeof counts the literal's terminating null, hence the - 1: nine characters are
                // skipped, and "--socket=/tmp/r" gives "/tmp/r".
                path = word.substr(sizeof "--socket=" - 1);
            }
            // Covers both spellings, an empty word after "--socket" and a bare "--socket=".
            if (path.empty()) {
                *error = "--socket needs a PATH, not an empty word";
                return false;
            }
            // A later --socket replaces an earlier one.
            out->socket = std::string(path);
        } else {
            *error = "unknown option " + quoted(argv[at]);
            return false;
        }
    }
    // Help and version need no services, and whatever follows the options is not examined. The
    // options themselves have all been read by now, so an unknown one after --help is still an
    // error.
    if (out->help || out->version) return true;
    if (at >= argc) {
        *error = "no services given";
        return false;
    }
    while (at < argc) {
        const std::string_view word = argv[at];
        const KindWord* kind = nullptr;
        for (const KindWord& candidate : kKinds) {
            // The whole word must match, including its case. The words in the table are distinct,
            // so running on after a match changes nothing.
            if (word == candidate.word) kind = &candidate;
        }
        if (!kind) {
            *error = "unknown kind of service " + quoted(argv[at]);
            return false;
        }
        // Counts the words left after the kind word. For "slow a b", argc is 4 and `at` is 1,
        // which leaves 2 where 3 are needed. Without this test parseOperands would read past the
        // last argument.
        if (argc - at - 1 < kind->operands) {
            *error = std::string(kind->word) + " needs " + std::to_string(kind->operands) +
                     (kind->operands == 1 ? " operand: " : " operands: ") + kind->shape;
            return false;
        }
        ServiceEntry entry;
        // On failure the entries already added stay in `out`, so its services are complete only
        // when the result is true.
        if (!parseOperands(*kind, argv + at + 1, &entry, error)) return false;
        out->services.push_back(std::move(entry));
        // Steps over the kind word and its operands to the next kind word. With "echo A B blank
        // C", `at` goes from 1 to 4 and then to 6, which is argc. Operands are never looked up as
        // kinds, so a service may be named "echo".
        at += 1 + kind->operands;
    }
    return true;
}

}  // namespace servicekit
