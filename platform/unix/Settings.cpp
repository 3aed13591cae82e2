// The platform's settings for one process, read from its environment.
#include "platform/unix/Settings.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "platform/base/TextOutput.h"

namespace platform {

namespace {

// A whole, non-negative decimal number, capped at `cap`; false for anything else ("2s", "1e3",
// "-1", " 5", an empty text).
bool parseWhole(const char* text, uint64_t cap, uint64_t* out) {
    // Without this the loop below would run zero times and an empty text would pass as 0.
    if (*text == '\0') return false;
    uint64_t value = 0;
    bool capped = false;
    for (const char* at = text; *at; ++at) {
        if (*at < '0' || *at > '9') return false;
        const auto digit = static_cast<uint64_t>(*at - '0');
        // Tests value * 10 + digit for overflow without computing it: after 1844674407370955161 a
        // 5 still fits and a 6 does not. The loop goes on once capped, so a stray letter further
        // along still rejects the text.
        if (value > (UINT64_MAX - digit) / 10) {
            capped = true;
        } else {
            value = value * 10 + digit;
        }
    }
    *out = capped || value > cap ? cap : value;
    return true;
}

// A mistyped setting is said once, rather than silently taken for the default.
void tellOnce(std::atomic<bool>& told, const char* variable, const char* text, const std::string& what) {
    // The exchange lets one caller through even when several threads read the settings at once.
    if (told.exchange(true)) return;
    std::string shown;
    for (const char* at = text; *at && shown.size() < 64; ++at) shown += (*at >= 0x20 && *at < 0x7f) ? *at : '?';
    logLine(program_invocation_short_name, std::string(variable) + "=\"" + shown + "\" is not " + what);
}

}  // namespace

IpcSettings IpcSettings::fromEnvironment() {
    IpcSettings settings;
    // An empty variable counts as unset and keeps the default without a message. A 0 is accepted
    // and means no deadline.
    if (const char* text = std::getenv(IPC_TIMEOUT_VARIABLE); text && *text != '\0') {
        uint64_t value = 0;
        if (parseWhole(text, static_cast<uint64_t>(MAX_IPC_TIMEOUT.count()), &value)) {
            settings.timeout = std::chrono::milliseconds(static_cast<int64_t>(value));
        } else {
            // Each setting has its own flag, so a bad timeout does not silence the message about a
            // bad trace bound.
            static std::atomic<bool> told{false};
            tellOnce(told, IPC_TIMEOUT_VARIABLE, text,
                     "a whole number of milliseconds; using " + std::to_string(settings.timeout.count()));
        }
    }
    if (const char* text = std::getenv(IPC_TRACE_VARIABLE)) settings.tracePath = text;
    if (const char* text = std::getenv(IPC_TRACE_MAX_BYTES_VARIABLE); text && *text != '\0') {
        uint64_t value = 0;
        // Zero is refused here, unlike for the timeout.
        if (parseWhole(text, UINT64_MAX, &value) && value > 0) {
            settings.traceMaxBytes = value;
        } else {
            static std::atomic<bool> told{false};
            tellOnce(told, IPC_TRACE_MAX_BYTES_VARIABLE, text,
                     "a whole positive number of bytes; using " + std::to_string(settings.traceMaxBytes));
        }
    }
    return settings;
}

}  // namespace platform
