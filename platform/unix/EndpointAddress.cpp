#include "platform/unix/EndpointAddress.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

#include "platform/ipc/Frame.h"

namespace platform {

namespace {

constexpr const char* kEndpointPrefix = "@ipc-ep.";
constexpr size_t kMaxAddress = MAX_ADDRESS_BYTES;
constexpr size_t kNonceDigits = 16;
// A pid is a positive pid_t; uid -1 is "no uid", which no process has.
constexpr uint64_t kMaxPid = 0x7fffffff;
constexpr uint64_t kMaxUid = UINT32_MAX - 1;
// Field 22 of /proc/PID/stat, counted from the state, the first field after the command's ')'.
constexpr int kStartTimeAfterName = 20;
// Far more than the fields up to the start time take (a command of at most 64 bytes, then 20
// numbers), and bounded whatever the file says.
constexpr size_t kStatBytes = 1024;

// A decimal number of the address at `at`, without leading zeros, at most `most`; advances
// `at` past it.
bool readDecimal(std::string_view text, size_t* at, uint64_t most, uint64_t* out) {
    const size_t start = *at;
    uint64_t value = 0;
    while (*at < text.size() && text[*at] >= '0' && text[*at] <= '9') {
        const uint64_t digit = static_cast<uint64_t>(text[*at] - '0');
        if (value > (most - digit) / 10) return false;
        value = value * 10 + digit;
        ++*at;
    }
    const size_t digits = *at - start;
    if (digits == 0 || (digits > 1 && text[start] == '0')) return false;
    *out = value;
    return true;
}

bool readDot(std::string_view text, size_t* at) {
    if (*at >= text.size() || text[*at] != '.') return false;
    ++*at;
    return true;
}

}  // namespace

ProcessIdentity thisProcess() {
    ProcessIdentity self;
    const pid_t pid = ::getpid();
    self.pid = static_cast<uint32_t>(pid);
    self.uid = static_cast<uint32_t>(::geteuid());
    if (!processStartTime(pid, &self.startTime)) self.startTime = 0;
    return self;
}

bool processStartTime(pid_t pid, uint64_t* ticks) {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    char text[kStatBytes];
    size_t length = 0;
    while (length < sizeof text) {
        const ssize_t got = ::read(fd, text + length, sizeof text - length);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            const int error = errno;
            ::close(fd);
            errno = error;
            return false;
        }
        if (got == 0) break;
        length += static_cast<size_t>(got);
        // The file is one line, read whole at once: no second read only to find its end.
        if (text[length - 1] == '\n') break;
    }
    ::close(fd);
    // The command may hold spaces and parentheses of its own; nothing after it does.
    const std::string_view stat(text, length);
    const size_t name = stat.rfind(')');
    if (name == std::string_view::npos) {
        errno = EINVAL;
        return false;
    }
    size_t at = name + 1;
    for (int field = 0; field < kStartTimeAfterName; ++field) {
        if (at >= stat.size() || stat[at] != ' ') {
            errno = EINVAL;
            return false;
        }
        ++at;
        if (field + 1 < kStartTimeAfterName) {
            while (at < stat.size() && stat[at] != ' ') ++at;
        }
    }
    uint64_t value = 0;
    if (!readDecimal(stat, &at, UINT64_MAX, &value) || (at < stat.size() && stat[at] != ' ')) {
        errno = EINVAL;
        return false;
    }
    *ticks = value;
    return true;
}

std::string makeEndpointAddress(const ProcessIdentity& process, uint64_t nonce) {
    char text[96];
    std::snprintf(text, sizeof text, "%s%u.%u.%llu.%016llx", kEndpointPrefix, process.pid, process.uid,
                  static_cast<unsigned long long>(process.startTime), static_cast<unsigned long long>(nonce));
    return text;
}

std::optional<ProcessIdentity> endpointIdentity(const std::string& address) {
    // Exactly the form makeEndpointAddress gives, and nothing it cannot give.
    const std::string_view prefix = kEndpointPrefix;
    const std::string_view text = address;
    if (text.size() > kMaxAddress || text.substr(0, prefix.size()) != prefix) return std::nullopt;
    size_t at = prefix.size();
    uint64_t pid = 0, uid = 0, startTime = 0;
    // pid 0 is never a process's own: an address that names it is refused as malformed.
    if (!readDecimal(text, &at, kMaxPid, &pid) || pid == 0 || !readDot(text, &at)) return std::nullopt;
    if (!readDecimal(text, &at, kMaxUid, &uid) || !readDot(text, &at)) return std::nullopt;
    if (!readDecimal(text, &at, UINT64_MAX, &startTime) || !readDot(text, &at)) return std::nullopt;
    if (text.size() - at != kNonceDigits) return std::nullopt;
    for (; at < text.size(); ++at) {
        const char c = text[at];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    }
    return ProcessIdentity{static_cast<uint32_t>(pid), static_cast<uint32_t>(uid), startTime};
}

uint32_t endpointPid(const std::string& address) {
    const std::optional<ProcessIdentity> process = endpointIdentity(address);
    return process ? process->pid : 0;
}

bool isEndpointAddress(const std::string& address) { return endpointIdentity(address).has_value(); }

}  // namespace platform
