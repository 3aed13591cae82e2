// The platform's settings for one process, read from its environment.
#include "platform/unix/Settings.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "platform/base/TextOutput.h"

namespace platform {

namespace {

// A whole, non-negative number of milliseconds in plain decimal, capped; false for anything
// else ("2s", "1e3", "-1", " 5", an empty text).
bool parseMilliseconds(const char* text, std::chrono::milliseconds* out) {
    if (*text == '\0') return false;
    uint64_t value = 0;
    bool capped = false;
    for (const char* at = text; *at; ++at) {
        if (*at < '0' || *at > '9') return false;
        const auto digit = static_cast<uint64_t>(*at - '0');
        if (value > (UINT64_MAX - digit) / 10) {
            capped = true;
        } else {
            value = value * 10 + digit;
        }
    }
    const auto cap = static_cast<uint64_t>(MAX_IPC_TIMEOUT.count());
    if (capped || value > cap) value = cap;
    *out = std::chrono::milliseconds(static_cast<int64_t>(value));
    return true;
}

}  // namespace

IpcSettings IpcSettings::fromEnvironment() {
    IpcSettings settings;
    const char* text = std::getenv(IPC_TIMEOUT_VARIABLE);
    if (!text || *text == '\0') return settings;
    std::chrono::milliseconds timeout{};
    if (parseMilliseconds(text, &timeout)) {
        settings.timeout = timeout;
        return settings;
    }
    // A mistyped deadline is said once, rather than silently taken for the default.
    static std::atomic<bool> told{false};
    if (!told.exchange(true)) {
        std::string shown;
        for (const char* at = text; *at && shown.size() < 64; ++at) shown += (*at >= 0x20 && *at < 0x7f) ? *at : '?';
        logLine(program_invocation_short_name,
                std::string(IPC_TIMEOUT_VARIABLE) + "=\"" + shown + "\" is not a whole number of milliseconds; using " +
                    std::to_string(settings.timeout.count()));
    }
    return settings;
}

}  // namespace platform
