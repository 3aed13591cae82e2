/*
 * Turns the text of a policy file into an ordered list of rules and answers, from that list alone,
 * whether a uid may register a name. load reads the file and hands its text to parse together with
 * the system's account files; parse turns user and group names into numeric ids there and then, so
 * check compares numbers and opens no file. Rules stay in file order, which check depends on,
 * since the first match decides. Any failure to read or parse the policy gives nullopt and a
 * message, never a policy with part of its rules.
 */
#include "registryd/NamePolicy.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/base/String16.h"
#include "platform/unix/Socket.h"
#include "platform/ipc/ServiceRegistry.h"

namespace registryd {

namespace {

// A policy is a few dozen lines; these bound what a wrong file (a log, a device) can cost.
constexpr size_t kMaxFileBytes = 1 << 20;
// Tested before a rule is added, so a policy may hold exactly 10000 rules and the next one fails
// the whole parse.
constexpr size_t kMaxRules = 10000;

// Splits at runs of spaces and tabs. The words are views into `line`, valid only while its text
// is, and none is empty, so parse may call front() and back() on them unchecked.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
        const size_t start = at;
        while (at < line.size() && line[at] != ' ' && line[at] != '\t') ++at;
        // Blanks at the end of the line leave start equal to at, which would otherwise add an
        // empty word.
        if (at > start) out.push_back(line.substr(start, at - start));
    }
    return out;
}

std::string quoted(std::string_view text) {
    return platform::quoteForLog(platform::String16(text.data(), text.size()));
}

// Accepts only plain decimal: "0" passes, "007" and "+5" do not. Ten digits at most keep the sum
// within 64 bits, so the range test that follows sees the true value: 4294967294 passes and
// 4294967295 is refused. `out` is written only on success.
bool parseId(std::string_view text, unsigned* out) {
    if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0')) return false;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    // The all-ones id is no one's: it is what "no change" means to chown and setreuid.
    if (value >= 0xFFFFFFFFu) return false;
    *out = static_cast<unsigned>(value);
    return true;
}

// The fields of each line of a colon-separated accounts file.
std::vector<std::vector<std::string_view>> records(std::string_view text) {
    std::vector<std::vector<std::string_view>> out;
    size_t at = 0;
    while (at < text.size()) {
        // A last line without an end of line runs to the end of the text: find gives npos, and min
        // cuts it to the size.
        const size_t end = std::min(text.find('\n', at), text.size());
        const std::string_view line = text.substr(at, end - at);
        at = end + 1;
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string_view> fields;
        size_t from = 0;
        // Empty fields are kept, so a field's position holds its meaning: "a::5" gives "a", "" and
        // "5". A line with no colon is one field.
        for (;;) {
            const size_t colon = line.find(':', from);
            fields.push_back(line.substr(from, colon == std::string_view::npos ? std::string_view::npos : colon - from));
            if (colon == std::string_view::npos) break;
            from = colon + 1;
        }
        out.push_back(std::move(fields));
    }
    return out;
}

std::optional<unsigned> idOf(std::string_view text) {
    unsigned id = 0;
    if (!parseId(text, &id)) return std::nullopt;
    return id;
}

// The first record with the name decides. If its uid does not parse, the user counts as not found
// and later records of the same name are not tried.
std::optional<uid_t> lookUpUser(const NamePolicy::Accounts& accounts, std::string_view name) {
    for (const auto& fields : records(accounts.passwd)) {
        if (fields.size() >= 4 && fields[0] == name) return idOf(fields[2]);
    }
    return std::nullopt;
}

// The uids of the group's members; nullopt when there is no such group.
std::optional<std::vector<uid_t>> membersOf(const NamePolicy::Accounts& accounts, std::string_view name) {
    std::optional<unsigned> gid;
    std::vector<std::string_view> listed;
    for (const auto& fields : records(accounts.group)) {
        // The assignment is part of the test: a record of the right name whose gid does not parse
        // is passed over, and the search goes on to the next. The views in `listed` point into
        // accounts.group.
        if (fields.size() >= 3 && fields[0] == name && (gid = idOf(fields[2]))) {
            if (fields.size() >= 4) {
                size_t from = 0;
                // With <=, an empty list takes one harmless turn. Empty entries are skipped, so
                // "ann,,bob" lists ann and bob.
                while (from <= fields[3].size()) {
                    const size_t comma = std::min(fields[3].find(',', from), fields[3].size());
                    if (comma > from) listed.push_back(fields[3].substr(from, comma - from));
                    from = comma + 1;
                }
            }
            break;
        }
    }
    if (!gid) return std::nullopt;
    std::vector<uid_t> members;
    for (const auto& fields : records(accounts.passwd)) {
        if (fields.size() < 4) continue;
        const std::optional<unsigned> uid = idOf(fields[2]);
        if (!uid) continue;
        // gid is known to hold a value here, so a primary group that does not parse (nullopt)
        // never compares equal to it.
        const bool primary = idOf(fields[3]) == gid;
        const bool named = std::find(listed.begin(), listed.end(), fields[0]) != listed.end();
        if (primary || named) members.push_back(*uid);
    }
    // check searches the members by halves, which needs them in order. Two accounts sharing a uid
    // may leave it in twice, which does that search no harm.
    std::sort(members.begin(), members.end());
    return members;
}

const char* kindOf(mode_t mode) {
    switch (mode & S_IFMT) {
        case S_IFIFO: return "a FIFO";
        case S_IFCHR: return "a character device";
        case S_IFBLK: return "a block device";
        case S_IFDIR: return "a directory";
        case S_IFSOCK: return "a socket";
        default: return "something";
    }
}

// `regularOnly`: a FIFO or a device reads as no bytes at once (or as bytes of someone else's),
// which is no policy. Asked of the descriptor, so that what is read is what was asked about;
// and opened without waiting, so that a FIFO with no writer cannot hold the daemon.
std::string readFile(const std::string& path, size_t limit, std::string* error, bool regularOnly = false) {
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) {
        *error = path + ": cannot open: " + std::strerror(errno);
        return {};
    }
    if (regularOnly) {
        struct stat info{};
        if (::fstat(fd.get(), &info) != 0) {
            *error = path + ": cannot read: " + std::strerror(errno);
            return {};
        }
        if (!S_ISREG(info.st_mode)) {
            *error = quoted(path) + " is " + kindOf(info.st_mode) + ", not a regular file";
            return {};
        }
    }
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            // A signal that arrives before any byte is read is no error; the read is simply tried
            // again.
            if (errno == EINTR) continue;
            *error = path + ": cannot read: " + std::strerror(errno);
            return {};
        }
        if (got == 0) break;
        // Tested before the append, so the text never grows past the limit. A file of exactly
        // `limit` bytes is accepted.
        if (text.size() + static_cast<size_t>(got) > limit) {
            *error = path + ": larger than " + std::to_string(limit) + " bytes, too large to read";
            return {};
        }
        text.append(buffer, static_cast<size_t>(got));
    }
    // load tells failure from an empty file by `error` alone, so a message left in it by an
    // earlier call has to go.
    error->clear();
    return text;
}

}  // namespace

NamePolicy::Accounts NamePolicy::Accounts::fromSystem() {
    // A file that cannot be read leaves only "uid N" and "anyone" to match: a user or group
    // named in a rule is then reported as not found.
    std::string ignored;
    return Accounts{readFile("/etc/passwd", size_t{64} << 20, &ignored), readFile("/etc/group", size_t{64} << 20, &ignored)};
}

std::optional<NamePolicy> NamePolicy::parse(std::string_view text, const std::string& file, const Accounts& accounts,
                                            std::string* error) {
    NamePolicy policy;
    policy.mFile = file;
    size_t lineNumber = 0;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = std::min(text.find('\n', at), text.size());
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        ++lineNumber;
        // Captures by reference, so the message carries the number of the line being read when it
        // is called, counted from 1 with comments and blank lines included.
        auto fail = [&](const std::string& what) {
            *error = file + ":" + std::to_string(lineNumber) + ": " + what;
            return std::nullopt;
        };
        // Done before the control character test, which would otherwise refuse each line of a file
        // with CRLF ends.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        for (char c : line) {
            // Without the cast, where char is signed, the bytes of non-ASCII UTF-8 text would be
            // negative, hence below 0x20, and be refused as control characters.
            if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) {
                return fail("a control character in the line");
            }
        }
        const std::vector<std::string_view> parts = words(line);
        // Only a "#" that starts the first word makes a comment; after a complete rule it is an
        // extra word, and an error.
        if (parts.empty() || parts[0].front() == '#') continue;
        if (parts[0] != "own") return fail("unknown rule " + quoted(parts[0]) + " (expected \"own PATTERN WHO\")");
        if (parts.size() < 3) return fail("\"own\" needs a PATTERN and WHO (uid N, user NAME, group NAME or anyone)");
        Rule rule;
        rule.line = lineNumber;
        std::string_view pattern = parts[1];
        if (pattern.back() == '*') {
            rule.wildcard = true;
            pattern.remove_suffix(1);
        }
        // Only one star has been taken off, so "a*b" and "a**" both fail here, while "*" alone
        // leaves an empty prefix that matches every name.
        if (pattern.find('*') != std::string_view::npos) return fail("a \"*\" only ends a pattern, in " + quoted(parts[1]));
        if (!rule.wildcard && platform::checkServiceName(platform::String16(pattern.data(), pattern.size()))) {
            return fail("the pattern " + quoted(parts[1]) + " is no name a service may have");
        }
        rule.prefix = std::string(pattern);
        const std::string_view kind = parts[2];
        // "own x anyone" is three words and the other kinds take four. For an unknown kind the
        // number means nothing, and the next test returns before it is used.
        const size_t wanted = kind == "anyone" ? 3 : 4;
        if (kind != "anyone" && kind != "uid" && kind != "user" && kind != "group") {
            return fail("unknown owner " + quoted(kind) + " (expected uid N, user NAME, group NAME or anyone)");
        }
        if (parts.size() < wanted) return fail(std::string(kind) + " needs a value");
        if (parts.size() > wanted) return fail("more than a rule on one line, from " + quoted(parts[wanted]));
        if (kind == "anyone") {
            rule.who = Who::Anyone;
        } else if (kind == "uid") {
            rule.who = Who::Uid;
            if (!parseId(parts[3], &rule.id)) return fail("a uid is a decimal number below 4294967295, not " + quoted(parts[3]));
        } else if (kind == "user") {
            rule.who = Who::Uid;
            const std::optional<uid_t> uid = lookUpUser(accounts, parts[3]);
            if (!uid) return fail("no user " + quoted(parts[3]));
            rule.id = *uid;
        } else {
            rule.who = Who::Group;
            std::optional<std::vector<uid_t>> members = membersOf(accounts, parts[3]);
            if (!members) return fail("no group " + quoted(parts[3]));
            rule.members = std::move(*members);
        }
        // Joined again with single spaces, whatever blanks the file had, because check quotes this
        // text when it denies a name.
        std::string shown;
        for (std::string_view part : parts) {
            if (!shown.empty()) shown += ' ';
            shown.append(part);
        }
        rule.text = std::move(shown);
        if (policy.mRules.size() >= kMaxRules) return fail("more than " + std::to_string(kMaxRules) + " rules");
        policy.mRules.push_back(std::move(rule));
    }
    return policy;
}

std::optional<NamePolicy> NamePolicy::load(const std::string& path, std::string* error, const NamePolicy* inForce) {
    std::string text = readFile(path, kMaxFileBytes, error, true);
    if (!error->empty()) return std::nullopt;
    // Caught between the truncation and the first write of a file rewritten in place, most
    // likely: taken, it would lift every rule. Reserving nothing on purpose takes a comment.
    if (inForce && inForce->size() > 0 && text.find_first_not_of(" \t\r\n") == std::string::npos) {
        const size_t rules = inForce->size();
        *error = quoted(path) + " is empty, and the policy in force has " + std::to_string(rules) + " rule" +
                 (rules == 1 ? "" : "s") + " (a file that reserves nothing on purpose says so in a comment)";
        return std::nullopt;
    }
    // The account files are read afresh at each load, so a change in a group's members counts only
    // once the policy is loaded again.
    return parse(text, path, Accounts::fromSystem(), error);
}

std::optional<std::string> NamePolicy::check(std::string_view name, uid_t uid) const {
    // Only the first matching rule is asked. With "own a.b uid 5" above "own a.* uid 6", uid 6 is
    // denied a.b by the first rule and the second is never reached, so narrow rules belong above
    // wide ones.
    for (const Rule& rule : mRules) {
        const bool matches = rule.wildcard ? name.starts_with(rule.prefix) : name == rule.prefix;
        if (!matches) continue;
        bool allowed = false;
        switch (rule.who) {
            case Who::Anyone:
                allowed = true;
                break;
            case Who::Uid:
                allowed = uid == rule.id;
                break;
            case Who::Group:
                allowed = std::binary_search(rule.members.begin(), rule.members.end(), uid);
                break;
        }
        if (allowed) return std::nullopt;
        return mFile + ":" + std::to_string(rule.line) + " reserves it (" + rule.text + ")";
    }
    return std::nullopt;
}

}  // namespace registryd
