#include "platform/unix/EndpointAddress.h"

#include <cstdio>
#include <string_view>

#include "platform/ipc/Frame.h"

namespace platform {

namespace {

constexpr const char* kEndpointPrefix = "@ipc-ep.";
constexpr size_t kMaxAddress = MAX_ADDRESS_BYTES;

}  // namespace

std::string makeEndpointAddress(uint32_t pid, uint64_t nonce) {
    char text[64];
    std::snprintf(text, sizeof text, "%s%u.%016llx", kEndpointPrefix, pid,
                  static_cast<unsigned long long>(nonce));
    return text;
}

uint32_t endpointPid(const std::string& address) {
    // Exactly the form makeEndpointAddress gives: decimal pid, a dot, 16 lowercase hex digits.
    const std::string_view prefix = kEndpointPrefix;
    if (address.size() > kMaxAddress || std::string_view(address).substr(0, prefix.size()) != prefix) return 0;
    size_t at = prefix.size();
    const size_t pidStart = at;
    uint64_t pid = 0;
    while (at < address.size() && address[at] >= '0' && address[at] <= '9') {
        pid = pid * 10 + static_cast<uint64_t>(address[at] - '0');
        ++at;
    }
    const size_t pidDigits = at - pidStart;
    if (pidDigits == 0 || pidDigits > 10 || pid > UINT32_MAX || at >= address.size() || address[at] != '.') {
        return 0;
    }
    ++at;
    if (address.size() - at != 16) return 0;
    for (; at < address.size(); ++at) {
        const char c = address[at];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return 0;
    }
    // pid 0 is never a process's own: an address that names it is refused as malformed.
    return static_cast<uint32_t>(pid);
}

bool isEndpointAddress(const std::string& address) { return endpointPid(address) != 0; }

}  // namespace platform
