// servicehost's command line: options, then a list of services, each a kind word followed by its
// operands as separate words, so that a name can be any text at all.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace servicekit {

enum class ServiceKind { Echo, Mute, Blank, Failing, Slow, Crashing, Many, Alias, Throwing, Bounce };

struct ServiceEntry {
    ServiceKind kind = ServiceKind::Echo;
    std::string name;       // for many: the prefix
    std::string interface;  // empty for blank and alias
    std::string target;     // alias only
    int32_t status = 0;     // failing only, never 0
    uint32_t delayMs = 0;   // slow only
    uint32_t count = 0;     // many only
};

struct HostCommandLine {
    std::string socket;  // empty: the platform's default registry address
    bool anyUser = false;
    bool help = false;
    bool version = false;
    std::vector<ServiceEntry> services;
};

inline constexpr uint32_t MAX_MANY_COUNT = 1000000;
inline constexpr uint32_t MAX_DELAY_MS = 3600000;

extern const char* const SERVICEHOST_USAGE;

// False with a one-line message (no program name, no end of line) on a usage error.
bool parseHostCommandLine(int argc, const char* const* argv, HostCommandLine* out, std::string* error);

}  // namespace servicekit
